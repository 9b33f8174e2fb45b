#pragma once

#include <QString>
#include <Qt>
#include <span>

// Windows virtual-key codes, as stored in the low byte of a hotkey value.
namespace vk {
enum : quint8
{
    Back = 0x08,
    Tab = 0x09,
    Return = 0x0D,
    Pause = 0x13,
    Escape = 0x1B,
    Space = 0x20,
    Prior = 0x21,
    Next = 0x22,
    End = 0x23,
    Home = 0x24,
    Left = 0x25,
    Up = 0x26,
    Right = 0x27,
    Down = 0x28,
    Snapshot = 0x2C,
    Insert = 0x2D,
    Delete = 0x2E,
    Key0 = 0x30, // '0'..'9' are their ASCII codes
    KeyA = 0x41, // 'A'..'Z' likewise
    Apps = 0x5D,
    Numpad0 = 0x60,
    Multiply = 0x6A,
    Add = 0x6B,
    Separator = 0x6C,
    Subtract = 0x6D,
    Decimal = 0x6E,
    Divide = 0x6F,
    F1 = 0x70,
    F24 = 0x87,
    Scroll = 0x91,
    Oem1 = 0xBA,
    OemPlus = 0xBB,
    OemComma = 0xBC,
    OemMinus = 0xBD,
    OemPeriod = 0xBE,
    Oem2 = 0xBF,
    Oem3 = 0xC0,
    Oem4 = 0xDB,
    Oem5 = 0xDC,
    Oem6 = 0xDD,
    Oem7 = 0xDE,
    Oem102 = 0xE2,
};
} // namespace vk

struct VirtualKey
{
    quint8 vk;
    quint32 keysym; // the X keysym on the key's base level (US layout)
    const char* name;
};

// The keys a hotkey can use, with their X keysyms and Windows-style names.
class VirtualKeys
{
public:
    static std::span<const VirtualKey> all();
    static const VirtualKey* find(quint8 vk);
    // 0 when the code is not a key of the table.
    static quint32 keysym(quint8 vk);
    static quint8 fromKeysym(quint32 keysym);
    // A name for any code; codes outside the table show as hex.
    static QString name(quint8 vk);
    // The key of a Qt key event (US layout, shifted symbols give their key); 0 for keys a hotkey
    // cannot use, modifiers included.
    static quint8 fromQtKey(int key, Qt::KeyboardModifiers modifiers);
};
