/*
 * Maps Windows virtual-key codes used in hotkey words to X keysyms, display names and Qt key
 * events through one constant table. find, keysym, fromKeysym and name each scan that table
 * linearly and take the first match. fromQtKey turns a Qt key plus its modifiers into a code:
 * letters, digits and F-keys by arithmetic on contiguous ranges, named keys by a switch, and
 * shifted US symbols back to the key that produces them, so Shift stays a modifier and never
 * selects a different code. A result of 0 means no usable key throughout.
 */
#include "VirtualKeys.h"

#include <X11/keysym.h>
#include <array>

namespace {

// Digit codes are contiguous from Key0, e.g. digit(7) = 0x30 + 7 = 0x37.
constexpr quint8 digit(int n)
{
    return quint8(vk::Key0 + n);
}
constexpr quint8 letter(char c)
{
    // Takes an uppercase letter: letter('C') = 0x41 + 2 = 0x43.
    return quint8(vk::KeyA + (c - 'A'));
}

// Each code and each keysym appears once, so the first match in find and fromKeysym is the only
// one. Letters carry their lowercase keysym, the base level, which is why fromKeysym folds
// uppercase ones down.
constexpr auto kTable = std::to_array<VirtualKey>({
    {vk::Back, XK_BackSpace, "Backspace"},
    {vk::Tab, XK_Tab, "Tab"},
    {vk::Return, XK_Return, "Enter"},
    {vk::Pause, XK_Pause, "Pause"},
    {vk::Escape, XK_Escape, "Esc"},
    {vk::Space, XK_space, "Space"},
    {vk::Prior, XK_Prior, "Page Up"},
    {vk::Next, XK_Next, "Page Down"},
    {vk::End, XK_End, "End"},
    {vk::Home, XK_Home, "Home"},
    {vk::Left, XK_Left, "Left"},
    {vk::Up, XK_Up, "Up"},
    {vk::Right, XK_Right, "Right"},
    {vk::Down, XK_Down, "Down"},
    {vk::Snapshot, XK_Print, "Prnt Scrn"},
    {vk::Insert, XK_Insert, "Insert"},
    {vk::Delete, XK_Delete, "Delete"},
    {digit(0), XK_0, "0"},
    {digit(1), XK_1, "1"},
    {digit(2), XK_2, "2"},
    {digit(3), XK_3, "3"},
    {digit(4), XK_4, "4"},
    {digit(5), XK_5, "5"},
    {digit(6), XK_6, "6"},
    {digit(7), XK_7, "7"},
    {digit(8), XK_8, "8"},
    {digit(9), XK_9, "9"},
    {letter('A'), XK_a, "A"},
    {letter('B'), XK_b, "B"},
    {letter('C'), XK_c, "C"},
    {letter('D'), XK_d, "D"},
    {letter('E'), XK_e, "E"},
    {letter('F'), XK_f, "F"},
    {letter('G'), XK_g, "G"},
    {letter('H'), XK_h, "H"},
    {letter('I'), XK_i, "I"},
    {letter('J'), XK_j, "J"},
    {letter('K'), XK_k, "K"},
    {letter('L'), XK_l, "L"},
    {letter('M'), XK_m, "M"},
    {letter('N'), XK_n, "N"},
    {letter('O'), XK_o, "O"},
    {letter('P'), XK_p, "P"},
    {letter('Q'), XK_q, "Q"},
    {letter('R'), XK_r, "R"},
    {letter('S'), XK_s, "S"},
    {letter('T'), XK_t, "T"},
    {letter('U'), XK_u, "U"},
    {letter('V'), XK_v, "V"},
    {letter('W'), XK_w, "W"},
    {letter('X'), XK_x, "X"},
    {letter('Y'), XK_y, "Y"},
    {letter('Z'), XK_z, "Z"},
    {vk::Apps, XK_Menu, "Application"},
    {quint8(vk::Numpad0 + 0), XK_KP_0, "Num 0"},
    {quint8(vk::Numpad0 + 1), XK_KP_1, "Num 1"},
    {quint8(vk::Numpad0 + 2), XK_KP_2, "Num 2"},
    {quint8(vk::Numpad0 + 3), XK_KP_3, "Num 3"},
    {quint8(vk::Numpad0 + 4), XK_KP_4, "Num 4"},
    {quint8(vk::Numpad0 + 5), XK_KP_5, "Num 5"},
    {quint8(vk::Numpad0 + 6), XK_KP_6, "Num 6"},
    {quint8(vk::Numpad0 + 7), XK_KP_7, "Num 7"},
    {quint8(vk::Numpad0 + 8), XK_KP_8, "Num 8"},
    {quint8(vk::Numpad0 + 9), XK_KP_9, "Num 9"},
    {vk::Multiply, XK_KP_Multiply, "Num *"},
    {vk::Add, XK_KP_Add, "Num +"},
    {vk::Separator, XK_KP_Separator, "Separator"},
    {vk::Subtract, XK_KP_Subtract, "Num -"},
    {vk::Decimal, XK_KP_Decimal, "Num ."},
    {vk::Divide, XK_KP_Divide, "Num /"},
    {quint8(vk::F1 + 0), XK_F1, "F1"},
    {quint8(vk::F1 + 1), XK_F2, "F2"},
    {quint8(vk::F1 + 2), XK_F3, "F3"},
    {quint8(vk::F1 + 3), XK_F4, "F4"},
    {quint8(vk::F1 + 4), XK_F5, "F5"},
    {quint8(vk::F1 + 5), XK_F6, "F6"},
    {quint8(vk::F1 + 6), XK_F7, "F7"},
    {quint8(vk::F1 + 7), XK_F8, "F8"},
    {quint8(vk::F1 + 8), XK_F9, "F9"},
    {quint8(vk::F1 + 9), XK_F10, "F10"},
    {quint8(vk::F1 + 10), XK_F11, "F11"},
    {quint8(vk::F1 + 11), XK_F12, "F12"},
    {quint8(vk::F1 + 12), XK_F13, "F13"},
    {quint8(vk::F1 + 13), XK_F14, "F14"},
    {quint8(vk::F1 + 14), XK_F15, "F15"},
    {quint8(vk::F1 + 15), XK_F16, "F16"},
    {quint8(vk::F1 + 16), XK_F17, "F17"},
    {quint8(vk::F1 + 17), XK_F18, "F18"},
    {quint8(vk::F1 + 18), XK_F19, "F19"},
    {quint8(vk::F1 + 19), XK_F20, "F20"},
    {quint8(vk::F1 + 20), XK_F21, "F21"},
    {quint8(vk::F1 + 21), XK_F22, "F22"},
    {quint8(vk::F1 + 22), XK_F23, "F23"},
    {quint8(vk::F1 + 23), XK_F24, "F24"},
    {vk::Scroll, XK_Scroll_Lock, "Scroll Lock"},
    {vk::Oem1, XK_semicolon, ";"},
    {vk::OemPlus, XK_equal, "="},
    {vk::OemComma, XK_comma, ","},
    {vk::OemMinus, XK_minus, "-"},
    {vk::OemPeriod, XK_period, "."},
    {vk::Oem2, XK_slash, "/"},
    {vk::Oem3, XK_grave, "`"},
    {vk::Oem4, XK_bracketleft, "["},
    {vk::Oem5, XK_backslash, "\\"},
    {vk::Oem6, XK_bracketright, "]"},
    {vk::Oem7, XK_apostrophe, "'"},
    {vk::Oem102, XK_less, "<"},
});

// Shift with a digit or punctuation key gives the shifted symbol of a US keyboard; the hotkey
// names the key itself and keeps Shift as a modifier.
quint8 fromQtShiftedSymbol(int key)
{
    // Shift+8 (Key_Asterisk), Shift+= (Key_Plus) and Shift+comma (Key_Less) are absent because
    // fromQtKey handles them itself: the same Qt keys also come from the keypad or from the extra
    // ISO key.
    switch (key) {
    case Qt::Key_ParenRight:
        return digit(0);
    case Qt::Key_Exclam:
        return digit(1);
    case Qt::Key_At:
        return digit(2);
    case Qt::Key_NumberSign:
        return digit(3);
    case Qt::Key_Dollar:
        return digit(4);
    case Qt::Key_Percent:
        return digit(5);
    case Qt::Key_AsciiCircum:
        return digit(6);
    case Qt::Key_Ampersand:
        return digit(7);
    case Qt::Key_ParenLeft:
        return digit(9);
    case Qt::Key_Colon:
        return vk::Oem1;
    case Qt::Key_Underscore:
        return vk::OemMinus;
    case Qt::Key_Greater:
        return vk::OemPeriod;
    case Qt::Key_Question:
        return vk::Oem2;
    case Qt::Key_AsciiTilde:
        return vk::Oem3;
    case Qt::Key_BraceLeft:
        return vk::Oem4;
    case Qt::Key_Bar:
        return vk::Oem5;
    case Qt::Key_BraceRight:
        return vk::Oem6;
    case Qt::Key_QuoteDbl:
        return vk::Oem7;
    // Not a shifted symbol of a table key, so fromQtKey reports a key no hotkey can use.
    default:
        return 0;
    }
}

} // namespace

// The table has static storage, so the returned span stays valid for the whole program.
std::span<const VirtualKey> VirtualKeys::all()
{
    return kTable;
}

const VirtualKey* VirtualKeys::find(quint8 code)
{
    for (const VirtualKey& key : kTable) {
        if (key.vk == code)
            return &key;
    }
    return nullptr;
}

quint32 VirtualKeys::keysym(quint8 code)
{
    const VirtualKey* key = find(code);
    // A code outside the table gives 0, for which keycodesOf yields no keycodes and grab refuses
    // with NoSuchKey.
    return key ? key->keysym : 0;
}

quint8 VirtualKeys::fromKeysym(quint32 sym)
{
    // The shifted level of a letter is the same key.
    if (sym >= XK_A && sym <= XK_Z)
        sym += XK_a - XK_A;
    // Unknown keysyms, including those of modifier keys, fall through to 0.
    for (const VirtualKey& key : kTable) {
        if (key.keysym == sym)
            return key.vk;
    }
    return 0;
}

QString VirtualKeys::name(quint8 code)
{
    if (const VirtualKey* key = find(code))
        return QString::fromLatin1(key->name);
    // Always two uppercase hex digits: code 0x5 gives "0x05", 0xa0 gives "0xA0".
    return QStringLiteral("0x") + QString::number(code, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}

quint8 VirtualKeys::fromQtKey(int key, Qt::KeyboardModifiers modifiers)
{
    // Qt marks keys from the numeric keypad with this flag; it selects the Numpad and
    // keypad-operator codes below.
    const bool keypad = modifiers & Qt::KeypadModifier;
    // Qt reports a letter key with the same value with or without Shift, e.g. Key_C maps to 0x43.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return letter(char('A' + (key - Qt::Key_A)));
    // Keypad 5 gives 0x60 + 5 = 0x65, the top-row 5 gives 0x35.
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return quint8((keypad ? vk::Numpad0 : vk::Key0) + (key - Qt::Key_0));
    // Key_F5 gives 0x70 + 4 = 0x74; Qt's F1..F24 are contiguous like the virtual-key range.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return quint8(vk::F1 + (key - Qt::Key_F1));

    switch (key) {
    case Qt::Key_Backspace:
        return vk::Back;
    case Qt::Key_Tab:
    // Shift+Tab arrives as Backtab; it is still the Tab key, and Shift stays in the hotkey's
    // modifier bits.
    case Qt::Key_Backtab:
        return vk::Tab;
    case Qt::Key_Return:
    // The keypad Enter and the main Return key share one code, so a hotkey cannot tell them apart.
    case Qt::Key_Enter:
        return vk::Return;
    case Qt::Key_Pause:
        return vk::Pause;
    case Qt::Key_Escape:
        return vk::Escape;
    case Qt::Key_Space:
        return vk::Space;
    case Qt::Key_PageUp:
        return vk::Prior;
    case Qt::Key_PageDown:
        return vk::Next;
    case Qt::Key_End:
        return vk::End;
    case Qt::Key_Home:
        return vk::Home;
    case Qt::Key_Left:
        return vk::Left;
    case Qt::Key_Up:
        return vk::Up;
    case Qt::Key_Right:
        return vk::Right;
    case Qt::Key_Down:
        return vk::Down;
    case Qt::Key_Print:
    // SysReq comes from the same physical key as Print, so both give Snapshot.
    case Qt::Key_SysReq:
        return vk::Snapshot;
    case Qt::Key_Insert:
        return vk::Insert;
    case Qt::Key_Delete:
        return vk::Delete;
    case Qt::Key_Menu:
        return vk::Apps;
    case Qt::Key_ScrollLock:
        return vk::Scroll;
    case Qt::Key_Asterisk:
        // Off the keypad an asterisk is Shift+8 on a US keyboard, giving digit(8) = 0x38.
        return keypad ? quint8(vk::Multiply) : digit(8);
    case Qt::Key_Plus:
        // Off the keypad "+" is Shift plus the "=" key, hence OemPlus like Key_Equal below.
        return keypad ? vk::Add : vk::OemPlus;
    case Qt::Key_Comma:
        // The keypad comma is the separator key, whose table name is "Separator".
        return keypad ? vk::Separator : vk::OemComma;
    case Qt::Key_Minus:
        return keypad ? vk::Subtract : vk::OemMinus;
    case Qt::Key_Period:
        return keypad ? vk::Decimal : vk::OemPeriod;
    case Qt::Key_Slash:
        return keypad ? vk::Divide : vk::Oem2;
    case Qt::Key_Semicolon:
        return vk::Oem1;
    case Qt::Key_Equal:
        return vk::OemPlus;
    case Qt::Key_QuoteLeft:
        return vk::Oem3;
    case Qt::Key_BracketLeft:
        return vk::Oem4;
    case Qt::Key_Backslash:
        return vk::Oem5;
    case Qt::Key_BracketRight:
        return vk::Oem6;
    case Qt::Key_Apostrophe:
        return vk::Oem7;
    case Qt::Key_Less:
        // On a US keyboard "<" is Shift plus the comma key; unshifted it is the extra ISO key.
        return (modifiers & Qt::ShiftModifier) ? vk::OemComma : vk::Oem102;
    default:
        // Whatever is left is either a shifted symbol of a table key or unusable (0), which covers
        // the modifier keys themselves.
        return fromQtShiftedSymbol(key);
    }
}
