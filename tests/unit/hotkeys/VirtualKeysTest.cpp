/*
 * Checks the VirtualKeys table, which links each virtual-key code to an X11 keysym and a display
 * name, and the conversion from Qt key codes into those codes. The table must be one-to-one in all
 * three columns and round-trip through keysym, fromKeysym and name. It must also cover the listed
 * key groups and use the keysyms of a US layout. Every code that fromQtKey can produce must be in
 * the table, so any key the editor accepts can also be grabbed.
 */
#include "hotkeys/VirtualKeys.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <set>

namespace {

// Zero is excluded from both columns because keysym and fromKeysym return 0 for no match. The
// three sets catch duplicates in any column; a repeated keysym would make fromKeysym ambiguous.
TEST(VirtualKeys, EveryEntryRoundTripsThroughItsKeysym)
{
    std::set<quint8> codes;
    std::set<quint32> keysyms;
    std::set<QString> names;
    for (const VirtualKey& key : VirtualKeys::all()) {
        SCOPED_TRACE(key.name);
        EXPECT_NE(key.vk, 0);
        EXPECT_NE(key.keysym, 0u);
        EXPECT_TRUE(codes.insert(key.vk).second) << "code twice";
        EXPECT_TRUE(keysyms.insert(key.keysym).second) << "keysym twice";
        EXPECT_TRUE(names.insert(QString::fromLatin1(key.name)).second) << "name twice";
        EXPECT_EQ(VirtualKeys::keysym(key.vk), key.keysym);
        EXPECT_EQ(VirtualKeys::fromKeysym(key.keysym), key.vk);
        EXPECT_EQ(VirtualKeys::name(key.vk), QString::fromLatin1(key.name));
    }
}

TEST(VirtualKeys, CoversTheKeyGroups)
{
    struct Group
    {
        const char* what;
        quint8 first, last;
    };
    // Ranges are inclusive: 0xBA to 0xC0 is seven codes, one for each of the seven names in the
    // label.
    const Group groups[] = {
        {"digits", 0x30, 0x39},  {"letters", 0x41, 0x5A},    {"F1-F24", 0x70, 0x87},
        {"numpad", 0x60, 0x6F},  {"navigation", 0x21, 0x28}, {"OEM 1, plus, comma, minus, period, 2, 3", 0xBA, 0xC0},
        {"OEM 4-7", 0xDB, 0xDE},
    };
    for (const Group& group : groups) {
        for (int code = group.first; code <= group.last; ++code)
            EXPECT_NE(VirtualKeys::find(quint8(code)), nullptr) << group.what << " 0x" << std::hex << code;
    }
    // Single keys that belong to none of the ranges above.
    for (quint8 code : {vk::Back, vk::Tab, vk::Return, vk::Pause, vk::Escape, vk::Space, vk::Snapshot, vk::Insert,
                        vk::Delete, vk::Apps, vk::Scroll, vk::Oem102})
        EXPECT_NE(VirtualKeys::find(code), nullptr) << "0x" << std::hex << int(code);
}

TEST(VirtualKeys, KeysymsOfTheUsLayout)
{
    // Letters map to their lowercase keysyms ('A' to XK_a), and numpad codes to keypad keysyms
    // rather than the plain digits.
    const std::pair<quint8, quint32> cases[] = {
        {'A', XK_a},
        {'0', XK_0},
        {vk::F1, XK_F1},
        {vk::F24, XK_F24},
        {vk::Numpad0, XK_KP_0},
        {vk::Divide, XK_KP_Divide},
        {vk::Oem1, XK_semicolon},
        {vk::Oem7, XK_apostrophe},
        {vk::Oem3, XK_grave},
        {vk::Snapshot, XK_Print},
        {vk::Apps, XK_Menu},
        {vk::Prior, XK_Prior},
    };
    for (const auto& [code, sym] : cases)
        EXPECT_EQ(VirtualKeys::keysym(code), sym) << "0x" << std::hex << int(code);
    // keysym gives the lowercase keysym, yet fromKeysym also accepts the uppercase one.
    EXPECT_EQ(VirtualKeys::fromKeysym(XK_Q), quint8('Q')) << "the shifted letter is the same key";
    // Unknown in either direction yields 0: 0xE8 has no keysym, and Num Lock has no code.
    EXPECT_EQ(VirtualKeys::keysym(0xE8), 0u);
    EXPECT_EQ(VirtualKeys::fromKeysym(XK_Num_Lock), 0);
}

TEST(VirtualKeys, FromQtKey)
{
    struct Case
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        quint8 vk;
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    const Qt::KeyboardModifiers keypad = Qt::KeypadModifier;
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    // With KeypadModifier, digits and operators map to numpad codes. With Shift, a shifted symbol
    // maps back to the US key it sits on: Asterisk becomes '8' and Plus becomes OemPlus. Less maps
    // to OemComma when shifted and to Oem102 without Shift. Backtab maps to Tab, while modifier
    // keys, Caps Lock and F25 map to 0.
    const Case cases[] = {
        {Qt::Key_A, none, 'A'},
        {Qt::Key_Z, shift, 'Z'},
        {Qt::Key_5, none, '5'},
        {Qt::Key_5, keypad, vk::Numpad0 + 5},
        {Qt::Key_F1, none, vk::F1},
        {Qt::Key_F24, none, vk::F24},
        {Qt::Key_Asterisk, keypad, vk::Multiply},
        {Qt::Key_Asterisk, shift, '8'},
        {Qt::Key_Plus, keypad, vk::Add},
        {Qt::Key_Plus, shift, vk::OemPlus},
        {Qt::Key_Minus, keypad, vk::Subtract},
        {Qt::Key_Minus, none, vk::OemMinus},
        {Qt::Key_Period, keypad, vk::Decimal},
        {Qt::Key_Slash, keypad, vk::Divide},
        {Qt::Key_Comma, keypad, vk::Separator},
        {Qt::Key_Enter, keypad, vk::Return},
        {Qt::Key_Home, keypad, vk::Home},
        {Qt::Key_Exclam, shift, '1'},
        {Qt::Key_ParenRight, shift, '0'},
        {Qt::Key_Colon, shift, vk::Oem1},
        {Qt::Key_QuoteDbl, shift, vk::Oem7},
        {Qt::Key_Less, shift, vk::OemComma},
        {Qt::Key_Less, none, vk::Oem102},
        {Qt::Key_Backtab, shift, vk::Tab},
        {Qt::Key_Print, none, vk::Snapshot},
        {Qt::Key_Menu, none, vk::Apps},
        {Qt::Key_Shift, shift, 0},
        {Qt::Key_Control, Qt::ControlModifier, 0},
        {Qt::Key_CapsLock, none, 0},
        {Qt::Key_F25, none, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VirtualKeys::fromQtKey(c.key, c.modifiers), c.vk) << "Qt key 0x" << std::hex << c.key;
}

TEST(VirtualKeys, EveryQtMappedKeyIsInTheTable)
{
    // The editor must never produce a code the X11 side cannot grab.
    for (int key = 0; key <= 0xFF; ++key) {
        for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::KeypadModifier),
                                                Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
            const quint8 code = VirtualKeys::fromQtKey(key, modifiers);
            if (code) {
                EXPECT_NE(VirtualKeys::find(code), nullptr) << "Qt key 0x" << std::hex << key;
            }
        }
    }
    // Qt's special keys from Escape to F35, without modifiers.
    for (int key = Qt::Key_Escape; key <= Qt::Key_F35; ++key) {
        const quint8 code = VirtualKeys::fromQtKey(key, {});
        if (code) {
            EXPECT_NE(VirtualKeys::find(code), nullptr) << "Qt key 0x" << std::hex << key;
        }
    }
}

} // namespace
