#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <iterator>
#include <optional>

// The control channel's messages, as vantrel --ctl, a second start and the running terminal speak
// them: one JSON object per line each way, a request {"command": ..., ...} and a reply
// {"ok": true|false, "message": ..., ...}. ControlChannel carries them.
namespace ControlProtocol {

inline const QString CommandField = QStringLiteral("command");
inline const QString ModeField = QStringLiteral("mode");
inline const QString TextField = QStringLiteral("text");
// A notice's end of its own, in seconds (absent or 0: none).
inline const QString ExpireField = QStringLiteral("expireSeconds");
inline const QString OkField = QStringLiteral("ok");
inline const QString MessageField = QStringLiteral("message");

// A second start asks the running terminal to come to the front.
inline const QString Raise = QStringLiteral("raise");
// Who is on duty, paused, busy; the reply's fields below.
inline const QString Status = QStringLiteral("status");
// The panel's four actions; notice takes a mode and a text.
inline const QString Welcome = QStringLiteral("welcome");
inline const QString Appraise = QStringLiteral("appraise");
inline const QString Pause = QStringLiteral("pause");
inline const QString Resume = QStringLiteral("resume");
inline const QString Notice = QStringLiteral("notice");
inline const QStringList Actions = {Welcome, Appraise, Pause, Resume, Notice};

namespace StatusField {
inline const QString OnDuty = QStringLiteral("onDuty");
inline const QString Login = QStringLiteral("login");
inline const QString WorkNo = QStringLiteral("workNo");
inline const QString Name = QStringLiteral("name");
inline const QString Department = QStringLiteral("department");
inline const QString Paused = QStringLiteral("paused");
inline const QString Busy = QStringLiteral("busy");
} // namespace StatusField

// The notice modes by name, with the device's numbers: what the notice dialog's radio buttons
// choose.
struct NoticeMode
{
    const char* name;
    qint32 value;
};
inline constexpr NoticeMode NoticeModes[] = {{"display", 0}, {"voice", 1}, {"both", 2}};
inline const QString DefaultNoticeMode = QStringLiteral("both");

inline std::optional<qint32> noticeMode(const QString& name)
{
    for (const NoticeMode& mode : NoticeModes) {
        if (name == QLatin1String(mode.name))
            return mode.value;
    }
    return std::nullopt;
}

// The names, as a usage text lists them: "display, voice or both" with separator ", " and last
// " or ", "display|voice|both" with "|" for both.
inline QString noticeModeNames(const QString& separator, const QString& last)
{
    QString names;
    for (qsizetype i = 0; i < qsizetype(std::size(NoticeModes)); ++i) {
        if (i > 0)
            names += i + 1 == qsizetype(std::size(NoticeModes)) ? last : separator;
        names += QLatin1String(NoticeModes[i].name);
    }
    return names;
}

} // namespace ControlProtocol
