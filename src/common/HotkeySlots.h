#pragma once

#include <QString>
#include <array>

// The four hotkey slots, numbered 1 to 4: the key that keeps a slot's value in Config.ini's
// [HotKey] section, and what the operator calls it (the settings dialog's label, the message about
// keys that cannot be had). The settings, the registration, the settings dialog and the
// diagnostics all read them here. A registered hotkey is known by its slot's number: X11 has no
// global atoms to name it by.
namespace HotkeySlots {

enum Number : int
{
    Appraise = 1,
    Welcome = 2,
    Notice = 3,
    Pause = 4,
};
inline constexpr int kCount = 4;

struct Slot
{
    Number number;
    QString iniKey;
    QString caption;
};

inline const std::array<Slot, kCount> kAll = {{
    {Appraise, QStringLiteral("Appraise"), QStringLiteral("邀请评价")},
    // "Welcom" is the key every existing Config.ini uses.
    {Welcome, QStringLiteral("Welcom"), QStringLiteral("欢迎光临")},
    {Notice, QStringLiteral("Notice"), QStringLiteral("通知")},
    {Pause, QStringLiteral("Pause"), QStringLiteral("暂停")},
}};

inline const Slot& slot(Number number)
{
    return kAll.at(number - 1);
}

} // namespace HotkeySlots
