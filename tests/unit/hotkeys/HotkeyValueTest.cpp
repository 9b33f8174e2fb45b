/*
 * Tests HotkeyValue's 16-bit word, whose low byte is the virtual-key code, with 0x2000 for Shift,
 * 0x4000 for Ctrl and 0x8000 for Alt. Each word in kCases is checked three ways: decoded into its
 * parts, encoded from those parts back into the same word, and shown as text. Separate tests cover
 * words that count as none, the stray 0x1000 bit, codes without a table name, and the modifier
 * prefix text.
 */
#include "hotkeys/HotkeyValue.h"
#include "hotkeys/VirtualKeys.h"

#include <gtest/gtest.h>

// Readable failures: QString as its text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// A word with its expected parts; text is Latin-1 and is compared with HotkeyValue::text.
struct Case
{
    quint16 word;
    quint8 vk;
    bool shift, ctrl, alt;
    const char* text;
};

// Text always orders the modifiers Ctrl, Shift, Alt whatever their bit order, so 0xE070 reads
// "Ctrl+Shift+Alt+F1". Key names come from the VirtualKeys table, as "Num 0" for 0x60 and ";" for
// 0xBA.
const Case kCases[] = {
    {0x4070, 0x70, false, true, false, "Ctrl+F1"},
    {0x8070, 0x70, false, false, true, "Alt+F1"},
    {0xC070, 0x70, false, true, true, "Ctrl+Alt+F1"},
    {0x0078, 0x78, false, false, false, "F9"},
    // Shift is a modifier of its own and never part of the key.
    {0x2041, 0x41, true, false, false, "Shift+A"},
    {0x6070, 0x70, true, true, false, "Ctrl+Shift+F1"},
    {0xA070, 0x70, true, false, true, "Shift+Alt+F1"},
    {0xE070, 0x70, true, true, true, "Ctrl+Shift+Alt+F1"},
    {0x4060, 0x60, false, true, false, "Ctrl+Num 0"},
    {0x80BA, 0xBA, false, false, true, "Alt+;"},
    {0x0021, 0x21, false, false, false, "Page Up"},
};

class HotkeyValueCodec : public ::testing::TestWithParam<Case>
{
};

TEST_P(HotkeyValueCodec, DecodesByBits)
{
    const Case& c = GetParam();
    const HotkeyValue value(c.word);
    EXPECT_EQ(value.vk(), c.vk);
    EXPECT_EQ(value.shift(), c.shift);
    EXPECT_EQ(value.ctrl(), c.ctrl);
    EXPECT_EQ(value.alt(), c.alt);
    // Every word in the table has a key, so none of them counts as none.
    EXPECT_FALSE(value.isNone());
}

TEST_P(HotkeyValueCodec, EncodesBackToTheSameWord)
{
    const Case& c = GetParam();
    // Encoding the decoded parts must give exactly the word, so fromParts sets no bit that the
    // table's words lack.
    EXPECT_EQ(HotkeyValue::fromParts(c.vk, c.shift, c.ctrl, c.alt).word(), c.word);
}

TEST_P(HotkeyValueCodec, ShowsWindowsStyleText)
{
    const Case& c = GetParam();
    EXPECT_EQ(HotkeyValue(c.word).text(), QString::fromLatin1(c.text));
}

INSTANTIATE_TEST_SUITE_P(Words, HotkeyValueCodec, ::testing::ValuesIn(kCases));

TEST(HotkeyValue, ZeroAndModifiersWithoutKeyAreNone)
{
    // 0xE000 is all three modifiers with code 0; no key makes a word none, whatever modifiers it
    // carries, and its text is empty.
    for (quint16 word : {quint16(0), quint16(0x4000), quint16(0xE000)}) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(HotkeyValue(word).isNone());
        EXPECT_TRUE(HotkeyValue(word).text().isEmpty());
    }
}

TEST(HotkeyValue, StrayHighBitsAreNotModifiers)
{
    // 0x1000 and below the modifiers are no part of the word; they must not leak into the key.
    const HotkeyValue value(0x5070);
    EXPECT_EQ(value.vk(), 0x70);
    // modifiers() returns the flag set; the 0x1000 bit is dropped rather than read as a modifier.
    EXPECT_EQ(value.modifiers(), HotkeyValue::Ctrl);
    EXPECT_EQ(value.text(), QStringLiteral("Ctrl+F1"));
}

TEST(HotkeyValue, KeyOutsideTheTableStillHasAName)
{
    // 0xE8 has no entry in VirtualKeys, so its text falls back to the code in hex.
    EXPECT_EQ(HotkeyValue(0x40E8).text(), QStringLiteral("Ctrl+0xE8"));
}

TEST(HotkeyValue, ModifierPreviewText)
{
    // Each name set is followed by "+", so a key name can be appended; no modifiers gives an empty
    // string.
    EXPECT_EQ(HotkeyValue::modifiersText(false, false, false), QString());
    EXPECT_EQ(HotkeyValue::modifiersText(true, true, true), QStringLiteral("Ctrl+Shift+Alt+"));
    EXPECT_EQ(HotkeyValue::modifiersText(false, false, true), QStringLiteral("Alt+"));
}

} // namespace
