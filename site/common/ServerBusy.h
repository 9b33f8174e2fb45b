#pragma once

#include "protocol/DeviceProtocol.h"

// What a caller is told when the site cannot serve it in time (its database is away or too
// slow, a queue is full): the same words from the device protocol and the staff service.
inline constexpr const char* kServerBusyText = DeviceProtocol::kServerBusyText;
