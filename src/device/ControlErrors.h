#pragma once

#include "common/AppError.h"

// The exceptions of the evaluator control, below both the driver loader and the control's
// wrapper, which both raise them.

// A failing status of a control call (the original's failing COM status).
class EOleError : public AppError
{
public:
    EOleError(QString message, int32_t status) : AppError(std::move(message)), m_status(status) {}
    int32_t status() const { return m_status; }

private:
    int32_t m_status;
};

// The evaluator control cannot be created: the driver library is missing or does not load, or
// create() failed. The start-up turns this into the "Application Error" exit.
class EControlNotCreatable : public AppError
{
public:
    using AppError::AppError;
};
