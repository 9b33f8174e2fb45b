#include "ActionHotkeys.h"

#include "shell/IniOptUnit.h"

#include <QStringList>
#include <map>
#include <utility>

namespace {

// The causes in the order the operator reads them, each with the words that start its line.
const std::pair<HotkeyRefusal::Cause, QString> kRefusalTexts[] = {
    {HotkeyRefusal::Unsupported, QStringLiteral("此桌面不支持全局快捷键，以下快捷键无法使用：")},
    {HotkeyRefusal::Taken, QStringLiteral("以下快捷键已被其他程序占用，无法使用：")},
    {HotkeyRefusal::SameKey, QStringLiteral("以下快捷键与其他操作的快捷键相同，无法使用：")},
    {HotkeyRefusal::NoSuchKey, QStringLiteral("以下快捷键在此键盘上没有对应的按键，无法使用：")},
    {HotkeyRefusal::NoKey, QStringLiteral("以下快捷键没有设置按键，无法使用：")},
};

bool isSlot(int number)
{
    return number >= 1 && number <= HotkeySlots::kCount;
}

// "暂停（F9）", "欢迎光临（Ctrl+F1，同邀请评价）", or the caption alone for a value without a key.
QString refusedEntry(HotkeySlots::Number slot, qint32 value, const HotkeyRefusal& why)
{
    const QString& caption = HotkeySlots::slot(slot).caption;
    const QString keys = HotkeyValue(quint16(value)).text();
    if (keys.isEmpty())
        return caption;
    QString entry = caption + QStringLiteral("（") + keys;
    if (why.cause == HotkeyRefusal::SameKey && isSlot(why.otherId))
        entry += QStringLiteral("，同") + HotkeySlots::slot(HotkeySlots::Number(why.otherId)).caption;
    return entry + QStringLiteral("）");
}

} // namespace

ActionHotkeys::ActionHotkeys(std::unique_ptr<GlobalHotkeys> hotkeys)
    : m_hotkeys(hotkeys ? std::move(hotkeys) : std::make_unique<GlobalHotkeys>())
{
}

QString ActionHotkeys::RegisterHotKeys(const TIniOpt& settings)
{
    std::map<HotkeyRefusal::Cause, QStringList> refused;
    for (const HotkeySlots::Slot& slot : HotkeySlots::kAll) {
        const qint32 value = settings.HotKey(slot.number);
        if (value <= 0)
            continue;
        if (const std::optional<HotkeyRefusal> why = RegisterOneHotKey(slot.number, value))
            refused[why->cause] << refusedEntry(slot.number, value, *why);
    }
    // A key that cannot be had never arrives; the operator is told once why, instead of finding
    // out at the counter.
    QStringList lines;
    for (const auto& [cause, text] : kRefusalTexts) {
        if (refused.count(cause))
            lines << text + refused[cause].join(QStringLiteral("、"));
    }
    return lines.join(QLatin1Char('\n'));
}

std::optional<HotkeyRefusal> ActionHotkeys::RegisterOneHotKey(HotkeySlots::Number slot, qint32 value)
{
    HotkeyRefusal why;
    if (!m_hotkeys->registerHotkey(slot, quint16(value), &why))
        return why;
    m_hotKeyIds.at(slot - 1) = slot;
    return std::nullopt;
}

void ActionHotkeys::UnregisterHotKeys()
{
    for (qint32& id : m_hotKeyIds) {
        if (id != -1 && id != 0) {
            m_hotkeys->unregisterHotkey(id);
            id = -1;
        }
    }
}
