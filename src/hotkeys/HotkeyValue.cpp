/*
 * Builds display text for a hotkey word: the modifier prefix in a fixed order, then the key's
 * table name.
 */
#include "HotkeyValue.h"

#include "VirtualKeys.h"

QString HotkeyValue::modifiersText(bool shift, bool ctrl, bool alt)
{
    // The order of the Windows hotkey control.
    QString text;
    if (ctrl)
        text += QStringLiteral("Ctrl+");
    if (shift)
        text += QStringLiteral("Shift+");
    if (alt)
        text += QStringLiteral("Alt+");
    return text;
}

QString HotkeyValue::text() const
{
    // A word with modifiers but no key also gives empty text.
    if (isNone())
        return {};
    return modifiersText(shift(), ctrl(), alt()) + VirtualKeys::name(vk());
}
