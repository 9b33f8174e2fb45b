#pragma once

#include "store/Store.h"

#include <cstdint>
#include <string>
#include <vector>

// The evaluator pages as the device service needs them: whether a device has one connected, and
// what to show and say on them after a change.
class DevicePages
{
public:
    virtual ~DevicePages() = default;
    virtual bool connected(int32_t dev) = 0;
    // The same as far as this process knows without asking the database: for a view that looks
    // at every device and refreshes itself anyway (the manager's board).
    virtual bool knownConnected(int32_t dev) { return connected(dev); }
    virtual void show(const DeviceState& state, const std::vector<std::string>& speech) = 0;
};
