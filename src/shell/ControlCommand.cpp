/*
 * Turns the words after --ctl into one request object, sends it with ControlChannel::request and
 * maps the outcome to an exit code. Wrong usage returns before any connection is tried. Any
 * AppError from locating, connecting or waiting for the reply gives kNoTerminal. A reply without
 * "ok": true prints its message on standard error and gives kFailed. Only status prints on
 * standard output, as key=value lines.
 */
#include "ControlCommand.h"

#include "ControlChannel.h"
#include "ControlProtocol.h"

#include "common/AppError.h"
#include "common/NoticeText.h"

#include <QJsonObject>

#include <cstdio>
#include <optional>

namespace ControlCommand {

namespace {

void print(std::FILE* stream, const QString& text)
{
    // UTF-8, and flushed after every line, so lines on standard output and standard error keep
    // their order when both go to the same place.
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int usageError(const QString& why)
{
    // Each usage error prints its reason and then the whole usage text.
    print(stderr, QStringLiteral("vantrel --ctl: ") + why);
    print(stderr, usage());
    return kUsage;
}

QString yesNo(const QJsonObject& reply, const QString& key)
{
    // A missing or non-boolean field reads as "no".
    return reply.value(key).toBool() ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

QString usage()
{
    // The mode names and the byte limit come from ControlProtocol and NoticeText, so the text
    // follows them: the modes appear as "display|voice|both".
    return QStringLiteral("usage: vantrel --ctl COMMAND\n"
                          "  welcome                       greet the customer\n"
                          "  appraise                      invite the customer to rate the service\n"
                          "  pause                         pause service\n"
                          "  resume                        resume service\n"
                          "  notice [--mode %1] [--expire S] TEXT\n"
                          "                                broadcast a notice (at most %2 bytes in GBK);\n"
                          "                                --expire: the device takes it down after S seconds\n"
                          "  status                        who is on duty, paused, busy\n"
                          "exit codes: 0 done, 1 refused or failed (reason on standard error), 2 usage,\n"
                          "3 no terminal of this user and display answers")
        .arg(ControlProtocol::noticeModeNames(QStringLiteral("|"), QStringLiteral("|")))
        .arg(NoticeText::kMaxGbkBytes);
}

int run(const QStringList& arguments)
{
    if (arguments.isEmpty())
        return usageError(QStringLiteral("no command"));
    const QString command = arguments.first();
    QJsonObject request{{ControlProtocol::CommandField, command}};
    // Only notice takes options. Words are read from the left until the first one that is neither
    // --mode nor --expire.
    if (command == ControlProtocol::Notice) {
        QString mode = ControlProtocol::DefaultNoticeMode;
        std::optional<qint32> expire;
        QStringList rest = arguments.mid(1);
        // An option's value follows it as the next word or after "=".
        const auto takeValue = [&rest](const QString& name, QString& value) {
            if (rest.first() == name) {
                if (rest.size() < 2)
                    return false;
                value = rest.at(1);
                rest = rest.mid(2);
                return true;
            }
            value = rest.first().mid(name.size() + 1);
            rest = rest.mid(1);
            return true;
        };
        while (!rest.isEmpty()) {
            const QString& word = rest.first();
            QString value;
            if (word == QLatin1String("--mode") || word.startsWith(QLatin1String("--mode="))) {
                if (!takeValue(QStringLiteral("--mode"), value))
                    return usageError(QStringLiteral("--mode needs ") +
                                      ControlProtocol::noticeModeNames(QStringLiteral(", "), QStringLiteral(" or ")));
                mode = value;
            } else if (word == QLatin1String("--expire") || word.startsWith(QLatin1String("--expire="))) {
                bool ok = takeValue(QStringLiteral("--expire"), value);
                // An empty value or one like "abc" fails toInt, and a negative number is refused.
                // "--expire 0" is kept and sent as 0.
                const int seconds = ok ? value.toInt(&ok) : 0;
                if (!ok || seconds < 0)
                    return usageError(QStringLiteral("--expire needs a number of seconds, 0 or more"));
                expire = seconds;
            } else {
                break;
            }
        }
        // Checked after all options, so the last --mode given wins, and a value such as "--mode="
        // or "loud" gets its own message.
        if (!ControlProtocol::noticeMode(mode))
            return usageError(QStringLiteral("unknown mode '%1'").arg(mode));
        if (expire)
            request.insert(ControlProtocol::ExpireField, *expire);
        // A "--" stops the option loop as a non-option and is dropped here, so "notice -- --mode"
        // sends the text "--mode".
        if (!rest.isEmpty() && rest.first() == QLatin1String("--"))
            rest = rest.mid(1);
        // "notice hello world" is two words and is refused; the text must be quoted as one
        // argument.
        if (rest.size() != 1)
            return usageError(QStringLiteral("notice takes one TEXT (quote it)"));
        request.insert(ControlProtocol::ModeField, mode);
        request.insert(ControlProtocol::TextField, rest.first());
    } else {
        // Besides notice, only welcome, appraise, pause, resume and status pass. "raise" is
        // refused here.
        if (!ControlProtocol::Actions.contains(command) && command != ControlProtocol::Status)
            return usageError(QStringLiteral("unknown command '%1'").arg(command));
        if (arguments.size() != 1)
            return usageError(QStringLiteral("%1 takes no arguments").arg(command));
    }

    QJsonObject reply;
    try {
        // 2000 ms to connect and to hand over the request, then up to kReplyTimeoutMs for the
        // reply. An AppError thrown by locate maps to exit code 3 as well.
        reply = ControlChannel::request(ControlChannel::locate(), request, 2000, kReplyTimeoutMs);
    } catch (const AppError& error) {
        print(stderr, QStringLiteral("vantrel --ctl: ") + error.message());
        return kNoTerminal;
    }
    // A reply without an "ok" field counts as a refusal.
    if (!reply.value(ControlProtocol::OkField).toBool()) {
        print(stderr, reply.value(ControlProtocol::MessageField).toString());
        return kFailed;
    }
    if (command == ControlProtocol::Status) {
        namespace Field = ControlProtocol::StatusField;
        const bool onDuty = reply.value(Field::OnDuty).toBool();
        print(stdout, QStringLiteral("on_duty=") + yesNo(reply, Field::OnDuty));
        // login, work_no, name, department and paused are printed only while someone is on duty;
        // busy is printed either way.
        if (onDuty) {
            const std::pair<const char*, QString> fields[] = {{"login", Field::Login},
                                                              {"work_no", Field::WorkNo},
                                                              {"name", Field::Name},
                                                              {"department", Field::Department}};
            for (const auto& [shown, key] : fields)
                print(stdout, QLatin1String(shown) + QLatin1Char('=') + reply.value(key).toString());
            print(stdout, QStringLiteral("paused=") + yesNo(reply, Field::Paused));
        }
        print(stdout, QStringLiteral("busy=") + yesNo(reply, Field::Busy));
    }
    return kDone;
}

} // namespace ControlCommand
