#pragma once

#include "store/Store.h"

// Told of every change of a device after its evaluator pages have been shown it (the manager's
// live board).
class DeviceWatcher
{
public:
    virtual ~DeviceWatcher() = default;
    virtual void changed(const DeviceState& state) = 0;
};
