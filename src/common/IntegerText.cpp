/*
 * Parses the terminal's two integer spellings on one digit scanner: magnitude() reads ASCII digits
 * of base 10 or 16 into an unsigned 32-bit value, signedDecimal() holds decimal text to the signed
 * range, and the two public readers differ only in what may come before the digits. Hex keeps all
 * 32 bits and is reinterpreted as two's complement.
 */
#include "IntegerText.h"

namespace IntegerText {

namespace {

// Returns -1 for anything but an ASCII digit of base, so full-width digits and, in base 10, the
// letters a-f are refused.
int digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (base == 16 && u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (base == 16 && u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

bool isHexPrefix(QStringView text)
{
    return text.size() >= 2 && text[0] == QLatin1Char('0') &&
           (text[1] == QLatin1Char('x') || text[1] == QLatin1Char('X'));
}

std::optional<qint32> signedDecimal(bool negative, QStringView digits)
{
    const std::optional<quint32> value = magnitude(digits, 10);
    // 2^31 is in range only as the magnitude of the smallest negative number.
    if (!value || *value > (negative ? 0x80000000u : 0x7FFFFFFFu))
        return std::nullopt;
    // Example: "-2147483648" gives magnitude 0x80000000, which passes the check and wraps through
    // 0u - value to -2147483648.
    return qint32(negative ? 0u - *value : *value);
}

} // namespace

std::optional<quint32> magnitude(QStringView digits, int base)
{
    if (digits.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (QChar c : digits) {
        const int digit = digitValue(c, base);
        if (digit < 0)
            return std::nullopt;
        value = value * quint64(base) + quint64(digit);
        // Tested after every digit: the 64-bit accumulator holds at most 0xFFFFFFFF * 16 + 15
        // here, so it cannot wrap before the test.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return quint32(value);
}

std::optional<qint32> fromProfileText(QStringView text)
{
    if (text.size() > 2 && isHexPrefix(text)) {
        const std::optional<quint32> bits = magnitude(text.mid(2), 16);
        return bits ? std::optional<qint32>(qint32(*bits)) : std::nullopt;
    }
    if (text.startsWith(QLatin1Char('$'))) {
        const std::optional<quint32> bits = magnitude(text.mid(1), 16);
        return bits ? std::optional<qint32>(qint32(*bits)) : std::nullopt;
    }
    const bool hasSign = text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+'));
    // A sign before a hex prefix, as in "-0x10" or "+$5", reaches signedDecimal and fails on the
    // 'x' or '$'.
    return signedDecimal(hasSign && text.front() == QLatin1Char('-'), hasSign ? text.mid(1) : text);
}

std::optional<qint32> fromEditText(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    const QStringView rest = text.mid(i);
    QStringView hex;
    if (rest.startsWith(QLatin1Char('$')))
        hex = rest.mid(1);
    else if (isHexPrefix(rest))
        hex = rest.mid(2);
    else
        return signedDecimal(negative, rest);
    const std::optional<quint32> bits = magnitude(hex, 16);
    if (!bits)
        return std::nullopt;
    // Signed hex is negated modulo 2^32: "-$1" gives -1, "-$80000000" gives -2147483648 and
    // "-$FFFFFFFF" gives 1.
    return qint32(negative ? 0u - *bits : *bits);
}

} // namespace IntegerText
