#pragma once

#include <QStringView>
#include <QtGlobal>

#include <optional>

// Integer text as the terminal reads it, in the two forms that the system knows. Both take ASCII
// digits only; hex spans the 32 bits and is read as their two's complement ("$FFFFFFFF" is -1),
// decimal must lie in the signed 32-bit range.
namespace IntegerText {

// The digits of one base (10 or 16) as an unsigned 32-bit magnitude; std::nullopt when there are
// none, when any character is not a digit of the base, or when the value needs more than 32 bits.
std::optional<quint32> magnitude(QStringView digits, int base);

// A value in Config.ini, as the private-profile functions read it: hex after "0x" or "$" without
// a sign, or decimal with an optional sign; nothing before or after.
std::optional<qint32> fromProfileText(QStringView text);

// A number typed into the settings dialog: optional leading blanks, an optional sign, then
// decimal digits, or hex digits after "$" or "0x". Nothing else, not even a trailing blank.
std::optional<qint32> fromEditText(QStringView text);

} // namespace IntegerText
