/*
 * Sets the two fixed timeouts on the control before connecting, so every connection made through
 * open starts with the same reply wait and rating wait.
 */
#include "DeviceConnection.h"

#include "device/OrvoAppraise.h"
#include "shell/IniOptUnit.h"

namespace DeviceConnection {

qint32 open(TOrvoAppraise& control, const TIniOpt& settings)
{
    control.SetTimeout(kTimeoutMs);
    control.SetWaitAppTimeOut(kWaitAppTimeOutSecs);
    return control.Connect(settings.ServerIP, settings.ServerPort, settings.DevID);
}

} // namespace DeviceConnection
