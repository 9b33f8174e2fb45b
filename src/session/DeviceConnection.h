#pragma once

#include <QtGlobal>

class TIniOpt;
class TOrvoAppraise;

// The terminal's settings of its evaluator control, and the connection to the communication
// server made with them: at start by the panel, and by diagnostics.
namespace DeviceConnection {

// How long the control waits for a reply of the communication server.
inline constexpr qint32 kTimeoutMs = 5000;
// How long the device waits for the customer's rating after Appraise.
inline constexpr qint32 kWaitAppTimeOutSecs = 30;

// Sets both properties, then connects to the server and device address of settings. Returns
// Connect's result (0 when connected; otherwise LastError says why); a failing property write
// throws as the control throws, and nothing after it is tried.
qint32 open(TOrvoAppraise& control, const TIniOpt& settings);

} // namespace DeviceConnection
