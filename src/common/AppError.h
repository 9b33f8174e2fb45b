#pragma once

#include <QString>
#include <exception>
#include <string>

// An operation that fails with a text for the operator throws an AppError (or a subclass)
// carrying that text. The event-loop guard shows it in the default error box.
class AppError : public std::exception
{
public:
    explicit AppError(QString message) : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// An object does not offer the interface asked for: a driver without the entry point or with a
// table this host cannot call, a contract that was never registered.
class EIntfCastError : public AppError
{
public:
    EIntfCastError() : AppError(QStringLiteral("Interface not supported")) {}
    using AppError::AppError;
};
