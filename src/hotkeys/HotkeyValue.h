#pragma once

#include <QString>
#include <QtGlobal>

// The 16-bit hotkey word kept in Config.ini: the low byte is a Windows virtual-key code, the
// high bits are the modifiers. Bits are read independently, so Shift is a modifier like Ctrl
// and Alt and never leaks into the key.
class HotkeyValue
{
public:
    enum Modifier : quint16
    {
        Shift = 0x2000,
        Ctrl = 0x4000,
        Alt = 0x8000,
    };
    static constexpr quint16 kModifierMask = Shift | Ctrl | Alt;

    constexpr HotkeyValue() = default;
    constexpr explicit HotkeyValue(quint16 word) : m_word(word) {}
    static constexpr HotkeyValue fromParts(quint8 vk, bool shift, bool ctrl, bool alt)
    {
        return HotkeyValue(quint16(vk | (shift ? Shift : 0) | (ctrl ? Ctrl : 0) | (alt ? Alt : 0)));
    }

    constexpr quint16 word() const { return m_word; }
    constexpr quint8 vk() const { return quint8(m_word & 0xFF); }
    constexpr bool shift() const { return m_word & Shift; }
    constexpr bool ctrl() const { return m_word & Ctrl; }
    constexpr bool alt() const { return m_word & Alt; }
    // Only the three modifier bits, without any stray bits a foreign file may carry.
    constexpr quint16 modifiers() const { return m_word & kModifierMask; }

    // Nothing to register: no key (a value of 0, or modifiers without a key).
    constexpr bool isNone() const { return vk() == 0; }

    // "Ctrl+Shift+Alt+F1" with Windows key names; empty for none.
    QString text() const;
    // The same prefix for modifiers alone ("Ctrl+Alt+"), as shown while they are held.
    static QString modifiersText(bool shift, bool ctrl, bool alt);

    friend constexpr bool operator==(HotkeyValue a, HotkeyValue b) { return a.m_word == b.m_word; }

private:
    quint16 m_word = 0;
};
