/*
 * Checks IntegerText::fromEditText. It accepts leading spaces, an optional sign, then decimal
 * digits or hex after "$", "0x" or "0X". Anything else gives nullopt: trailing blanks, a tab,
 * full-width digits, or a value outside qint32.
 */
#include "common/IntegerText.h"

#include <QString>
#include <gtest/gtest.h>

#include <limits>

namespace {

// Config.ini's form is covered through IniFile::readInteger (unit_shell).
TEST(IntegerText, EditTextAcceptsBlanksASignThenDecimalOrHex)
{
    struct Case
    {
        const char* text;
        std::optional<qint32> value;
    };
    // Hex accepts any 32-bit pattern, so "$FFFFFFFF" is -1, while decimal stops at the qint32
    // range and "$100000000", 33 bits, is rejected.
    const Case cases[] = {
        {"65", 65},
        {"  65", 65},
        {"+7", 7},
        {"-7", -7},
        {"$2710", 10000},
        {"0x2710", 10000},
        {"0X2710", 10000},
        {"$ff", 255},
        {"-$10", -16},
        {" -0x10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<qint32>::min()},
        {"$7FFFFFFF", 2147483647},
        {"$FFFFFFFF", -1},
        {"0", 0},
        {"007", 7},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"65 ", std::nullopt},
        {"6 5", std::nullopt},
        {"abc", std::nullopt},
        {"12a", std::nullopt},
        {"1.5", std::nullopt},
        {"--1", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"$100000000", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\t65", std::nullopt},
        {"１２", std::nullopt}, // full-width digits are not digits here
    };
    for (const Case& c : cases) {
        // Tags each failure with the input text.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IntegerText::fromEditText(QString::fromUtf8(c.text)), c.value);
    }
}

} // namespace
