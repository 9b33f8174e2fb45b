#pragma once

#include <QString>

// The check an XML Schema dateTime from the staff service must pass before it is stored as text.
namespace XsdDateTime {

// Throws AppError with "Invalid date string: %s", "Invalid time string: %s" or
// "Hour Offset portion of time invalid".
void check(const QString& text);

} // namespace XsdDateTime
