/*
 * Pairs this terminal with its device from the command line. It reads the one-time code (from the
 * input stream when the code given is "-"), loads Config.ini, loads the driver into a new control
 * and calls PairDevice with the configured server and device. Each outcome is printed as one line
 * on the output. Every failure, whether thrown or returned as a code, gives exit status 1.
 */
#include "DevicePairing.h"

#include "DeviceConnection.h"
#include "device/DriverLibrary.h"
#include "device/OrvoAppraise.h"
#include "shell/ErrorGuard.h"
#include "shell/IniOptUnit.h"

#include <QFileInfo>

#include <cstring>

namespace {

void print(std::FILE* out, const QString& text)
{
    std::fprintf(out, "%s\n", text.toUtf8().constData());
    std::fflush(out);
}

QString readCode(std::FILE* input)
{
    // A line longer than 255 bytes is cut to its first 255. The stack buffer is zeroed after the
    // copy so that the code does not stay in it.
    char line[256] = {};
    if (!std::fgets(line, sizeof line, input))
        return {};
    QString code = QString::fromUtf8(line).trimmed();
    explicit_bzero(line, sizeof line);
    return code;
}

} // namespace

int RunDevicePairing(DevicePairingOptions options)
{
    if (options.code == QLatin1String("-"))
        options.code = readCode(options.input);
    const QString configPath = ConfigFilePath();
    // Pairing stops here when the file is missing, whereas diagnostics go on with default values.
    if (!QFileInfo::exists(configPath)) {
        print(options.output, QStringLiteral("配对失败：%1 不存在，请在评价系统的工作目录中运行").arg(configPath));
        return 1;
    }
    TIniOpt settings;
    settings.LoadFromFile(configPath);
    const QString what =
        QStringLiteral("通讯服务器 %1:%2，设备 %3").arg(settings.ServerIP).arg(settings.ServerPort).arg(settings.DevID);
    try {
        std::shared_ptr<DriverLibrary> library = DriverLibrary::load();
        const VantrelEvaluatorApi* api = library->api();
        TOrvoAppraise control(api, std::move(library));
        // Only the reply timeout is set, unlike DeviceConnection::open, and PairDevice is called
        // without a Connect before it.
        control.SetTimeout(DeviceConnection::kTimeoutMs);
        const qint32 result = control.PairDevice(settings.ServerIP, settings.ServerPort, settings.DevID, options.code);
        if (result != 0) {
            print(options.output, QStringLiteral("配对失败（%1）：%2").arg(what, LastErrorText(control)));
            return 1;
        }
    } catch (...) {
        print(options.output,
              QStringLiteral("配对失败（%1）：%2").arg(what, ExceptionMessage(std::current_exception())));
        return 1;
    }
    print(options.output, QStringLiteral("配对成功：本机已与设备 %1 配对（%2）").arg(settings.DevID).arg(what));
    return 0;
}
