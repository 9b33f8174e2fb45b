#include "ControlCommand.h"

#include "ControlChannel.h"

#include "common/AppError.h"

#include <QJsonObject>

#include <cstdio>

namespace ControlCommand {

namespace {

void print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int usageError(const QString& why)
{
    print(stderr, QStringLiteral("vantrel --ctl: ") + why);
    print(stderr, usage());
    return kUsage;
}

QString yesNo(const QJsonObject& reply, const char* key)
{
    return reply.value(QLatin1String(key)).toBool() ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

QString usage()
{
    return QStringLiteral("usage: vantrel --ctl COMMAND\n"
                          "  welcome                       greet the customer\n"
                          "  appraise                      invite the customer to rate the service\n"
                          "  pause                         pause service\n"
                          "  resume                        resume service\n"
                          "  notice [--mode display|voice|both] TEXT\n"
                          "                                broadcast a notice (at most 30 bytes in GBK)\n"
                          "  status                        who is on duty, paused, busy\n"
                          "exit codes: 0 done, 1 refused or failed (reason on standard error), 2 usage,\n"
                          "3 no terminal of this user and display answers");
}

int run(const QStringList& arguments)
{
    if (arguments.isEmpty())
        return usageError(QStringLiteral("no command"));
    const QString command = arguments.first();
    QJsonObject request{{QStringLiteral("command"), command}};
    if (command == QLatin1String("notice")) {
        QString mode = QStringLiteral("both");
        QStringList rest = arguments.mid(1);
        if (!rest.isEmpty() && rest.first() == QLatin1String("--mode")) {
            if (rest.size() < 2)
                return usageError(QStringLiteral("--mode needs display, voice or both"));
            mode = rest.at(1);
            rest = rest.mid(2);
        } else if (!rest.isEmpty() && rest.first().startsWith(QLatin1String("--mode="))) {
            mode = rest.first().mid(7);
            rest = rest.mid(1);
        }
        if (mode != QLatin1String("display") && mode != QLatin1String("voice") && mode != QLatin1String("both"))
            return usageError(QStringLiteral("unknown mode '%1'").arg(mode));
        if (!rest.isEmpty() && rest.first() == QLatin1String("--"))
            rest = rest.mid(1);
        if (rest.size() != 1)
            return usageError(QStringLiteral("notice takes one TEXT (quote it)"));
        request.insert(QStringLiteral("mode"), mode);
        request.insert(QStringLiteral("text"), rest.first());
    } else {
        static const QStringList plain = {QStringLiteral("welcome"), QStringLiteral("appraise"),
                                          QStringLiteral("pause"), QStringLiteral("resume"), QStringLiteral("status")};
        if (!plain.contains(command))
            return usageError(QStringLiteral("unknown command '%1'").arg(command));
        if (arguments.size() != 1)
            return usageError(QStringLiteral("%1 takes no arguments").arg(command));
    }

    QJsonObject reply;
    try {
        reply = ControlChannel::request(ControlChannel::locate(), request, 2000, kReplyTimeoutMs);
    } catch (const AppError& error) {
        print(stderr, QStringLiteral("vantrel --ctl: ") + error.message());
        return kNoTerminal;
    }
    if (!reply.value(QStringLiteral("ok")).toBool()) {
        print(stderr, reply.value(QStringLiteral("message")).toString());
        return kFailed;
    }
    if (command == QLatin1String("status")) {
        const bool onDuty = reply.value(QStringLiteral("onDuty")).toBool();
        print(stdout, QStringLiteral("on_duty=") + yesNo(reply, "onDuty"));
        if (onDuty) {
            const std::pair<const char*, const char*> fields[] = {
                {"login", "login"}, {"work_no", "workNo"}, {"name", "name"}, {"department", "department"}};
            for (const auto& [shown, key] : fields)
                print(stdout, QLatin1String(shown) + QLatin1Char('=') + reply.value(QLatin1String(key)).toString());
            print(stdout, QStringLiteral("paused=") + yesNo(reply, "paused"));
        }
        print(stdout, QStringLiteral("busy=") + yesNo(reply, "busy"));
    }
    return kDone;
}

} // namespace ControlCommand
