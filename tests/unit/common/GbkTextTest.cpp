/*
 * Checks GbkText. gbkLength counts a text's bytes in GBK, with each character outside GBK counted
 * as one placeholder byte. cutToGbkBytes keeps the longest prefix within a byte limit without
 * splitting a character or a surrogate pair. toGbk and fromGbk convert both ways, using '?' and
 * U+FFFD for what does not convert. isValidUtf8 rejects overlong, surrogate, out-of-range,
 * truncated and stray bytes, and decodeFileText picks UTF-8 or GBK for file contents.
 */
#include "common/GbkText.h"

#include <gtest/gtest.h>

namespace {

const QString kEmoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600, outside GBK: a surrogate pair

struct LengthCase
{
    const char* name;
    QString text;
    int bytes;
};

TEST(GbkText, LengthCountsGbkBytes)
{
    // "a中b" is 1+2+1 = 4 bytes, and "中" plus emoji plus "x" is 2+1+1 = 4.
    const LengthCase cases[] = {
        {"empty", QString(), 0},
        {"ascii", QStringLiteral("Vantrel 1.0"), 11},
        {"chinese two bytes each", QStringLiteral("设备下班失败"), 12},
        {"mixed", QStringLiteral("a中b"), 4},
        {"emoji counts as one placeholder", kEmoji, 1},
        {"emoji among others", QStringLiteral("中") + kEmoji + QStringLiteral("x"), 4},
        {"euro sign is one byte in GBK", QStringLiteral("€"), 1},
        {"full-width punctuation", QStringLiteral("，。"), 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GbkText::gbkLength(c.text), c.bytes) << c.name;
}

struct CutCase
{
    const char* name;
    QString text;
    int maxBytes;
    QString expected;
};

TEST(GbkText, CutNeverSplitsACharacter)
{
    // For "中文" with 3 bytes, the first character takes 2; the second would make 4 > 3, so only "中"
    // is kept. A zero or negative limit gives an empty text.
    const CutCase cases[] = {
        {"fits", QStringLiteral("abc"), 3, QStringLiteral("abc")},
        {"ascii cut", QStringLiteral("abcdef"), 4, QStringLiteral("abcd")},
        {"chinese whole", QStringLiteral("中文"), 4, QStringLiteral("中文")},
        {"half a chinese character is dropped", QStringLiteral("中文"), 3, QStringLiteral("中")},
        {"no room for the first character", QStringLiteral("中文"), 1, QString()},
        {"after ascii", QStringLiteral("a中"), 2, QStringLiteral("a")},
        {"emoji takes one byte, both halves kept", kEmoji + QStringLiteral("ab"), 1, kEmoji},
        {"emoji at the end", QStringLiteral("a") + kEmoji, 2, QStringLiteral("a") + kEmoji},
        {"emoji does not fit", QStringLiteral("ab") + kEmoji, 2, QStringLiteral("ab")},
        {"zero", QStringLiteral("abc"), 0, QString()},
        {"negative", QStringLiteral("abc"), -5, QString()},
        {"empty", QString(), 10, QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GbkText::cutToGbkBytes(c.text, c.maxBytes), c.expected) << c.name;
}

TEST(GbkText, CutOfALongTextStaysWithinTheLimit)
{
    // Long enough to take the character-by-character path; odd limits land inside a character.
    const QString text = QStringLiteral("评价") + QString(200, QLatin1Char('x')) + QString(200, QChar(0x4E2D)) + kEmoji;
    for (int limit : {255, 256, 403, 404, 605, 606, 607, 10000}) {
        const QString cut = GbkText::cutToGbkBytes(text, limit);
        EXPECT_TRUE(text.startsWith(cut)) << limit;
        EXPECT_LE(GbkText::gbkLength(cut), limit) << limit;
        if (cut.size() < text.size()) {
            // Nothing more would fit: the next character would cross the limit.
            const qsizetype next = text.at(cut.size()).isHighSurrogate() ? 2 : 1;
            EXPECT_GT(GbkText::gbkLength(text.left(cut.size() + next)), limit) << limit;
            EXPECT_FALSE(cut.back().isHighSurrogate()) << limit;
        }
    }
    // Limit 255: 204 bytes for the leading part leave 51, which hold 25 two-byte characters (50
    // bytes), so 2+200+25 units are kept.
    EXPECT_EQ(GbkText::cutToGbkBytes(text, 255).size(), 2 + 200 + 25);
}

TEST(GbkText, ConvertsBothWays)
{
    EXPECT_EQ(GbkText::toGbk(QStringLiteral("中文a")), QByteArray("\xD6\xD0\xCE\xC4"
                                                                  "a"));
    // A character outside GBK becomes a single '?'.
    EXPECT_EQ(GbkText::toGbk(QStringLiteral("x") + kEmoji + QStringLiteral("y")), QByteArray("x?y"));
    EXPECT_EQ(GbkText::fromGbk(QByteArray("\xD6\xD0\xCE\xC4"
                                          "a")),
              QStringLiteral("中文a"));
    EXPECT_EQ(GbkText::fromGbk(GbkText::toGbk(QStringLiteral("设备响应超时"))), QStringLiteral("设备响应超时"));
    // A byte that cannot start a character, and a lead byte cut off at the end, each become one
    // replacement character; what follows is kept.
    EXPECT_EQ(GbkText::fromGbk(QByteArray("\xFF"
                                          "ab")),
              QStringLiteral("\uFFFDab"));
    EXPECT_EQ(GbkText::fromGbk(QByteArray("a\xD6")), QStringLiteral("a\uFFFD"));
    // Empty input gives an empty text.
    EXPECT_EQ(GbkText::fromGbk(QByteArray()), QString());
}

TEST(GbkText, RecognizesValidUtf8)
{
    const struct
    {
        const char* name;
        QByteArray bytes;
        bool valid;
    } cases[] = {
        {"empty", QByteArray(), true},
        {"ascii", QByteArray("DevID=65"), true},
        {"chinese", QStringLiteral("设备").toUtf8(), true},
        {"four-byte", kEmoji.toUtf8(), true},
        {"gbk bytes", QByteArray("\xD6\xD0\xCE\xC4"), false},
        {"overlong slash", QByteArray("\xC0\xAF"), false},
        {"overlong three-byte", QByteArray("\xE0\x80\xAF"), false},
        {"surrogate", QByteArray("\xED\xA0\x80"), false},
        {"above U+10FFFF", QByteArray("\xF4\x90\x80\x80"), false},
        {"truncated", QByteArray("\xE4\xB8"), false},
        {"stray continuation", QByteArray("a\x80"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GbkText::isValidUtf8(c.bytes), c.valid) << c.name;
}

TEST(GbkText, DecodesFileText)
{
    // A UTF-8 byte order mark is dropped from the decoded text.
    EXPECT_EQ(GbkText::decodeFileText(QByteArray("\xEF\xBB\xBF") + QStringLiteral("[System]").toUtf8()),
              QStringLiteral("[System]"));
    EXPECT_EQ(GbkText::decodeFileText(QStringLiteral("IP=中心").toUtf8()), QStringLiteral("IP=中心"));
    // Bytes that are not valid UTF-8 are read as GBK.
    EXPECT_EQ(GbkText::decodeFileText(QByteArray("IP=\xD6\xD0\xD0\xC4")), QStringLiteral("IP=中心"));
    // A BOM followed by bytes that are not UTF-8 is not a UTF-8 file.
    EXPECT_FALSE(GbkText::decodeFileText(QByteArray("\xEF\xBB\xBF\xD6\xD0")).startsWith(QChar(0xFEFF)));
}

} // namespace
