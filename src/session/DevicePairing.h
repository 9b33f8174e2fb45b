#pragma once

#include <QString>

#include <cstdio>

// vantrel --pair-device CODE: in the working directory and without a window, pairs this terminal
// with the device that Config.ini names, by the one-time code the site's administrator made
// ("vantrel-site device pair-terminal DEVID"). The driver keeps the device key in a file of its
// own; Config.ini is read, never written.
struct DevicePairingOptions
{
    QString code; // "-": read one line from input instead, so that it need not stand on a command line
    std::FILE* input = stdin;
    std::FILE* output = stdout;
};

// 0 when paired, 1 otherwise, with the reason printed. A QCoreApplication must exist.
int RunDevicePairing(DevicePairingOptions options);
