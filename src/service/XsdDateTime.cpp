/*
 * Validates an XML Schema dateTime string without turning it into a value. check splits the text
 * at its first 'T', validDate checks the date part and checkTime checks the time part, and each
 * failure throws AppError with a message that names the failing part. The helpers work on
 * QStringView slices. They share digitsAt, which checks runs of digits, and numberAt, which reads
 * them and relies on digitsAt having passed first. A text without a 'T' is checked as a date
 * alone.
 */
#include "XsdDateTime.h"

#include "common/AppError.h"

namespace {

// Views of the text, and errors built only when thrown: a valid dateTime, the common case, costs
// no allocation.
bool digitsAt(QStringView s, qsizetype pos, qsizetype count)
{
    // A run that would pass the end is refused before any character is read, so callers can probe
    // beyond a short text without a bounds check of their own.
    if (pos + count > s.size())
        return false;
    for (qsizetype i = pos; i < pos + count; ++i) {
        if (s[i] < u'0' || s[i] > u'9')
            return false;
    }
    return true;
}

// Only called on digits that digitsAt has checked.
int numberAt(QStringView s, qsizetype pos, qsizetype count)
{
    // Digits are accumulated left to right, so "07" gives 0*10+7 = 7. Every call here reads two
    // digits, so the int cannot overflow.
    int value = 0;
    for (qsizetype i = pos; i < pos + count; ++i)
        value = value * 10 + (s[i].unicode() - u'0');
    return value;
}

bool isLeap(qint64 year)
{
    // Gregorian rule: 2000 is a leap year (divisible by 400), 1900 is not (divisible by 100 but
    // not by 400), and 2024 is. C++ % keeps the sign of a negative year, so -4 % 4 == 0 and -4
    // counts as a leap year.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool validDate(QStringView date)
{
    // [-]YYYY-MM-DD, the year of four or more digits
    const qsizetype start = date.startsWith(u'-') ? 1 : 0;
    // The year ends at the first dash after any leading minus; for "2024-02-29" that dash is at
    // index 4.
    const qsizetype firstDash = date.indexOf(u'-', start);
    // At least four year characters are required, all of them digits. When no dash is found,
    // indexOf returns -1, which is below start + 4, so that case fails here too.
    if (firstDash < start + 4 || !digitsAt(date, start, firstDash - start))
        return false;
    // After the year exactly "-MM-DD" must follow, which makes the size firstDash + 6; for
    // "2024-02-29" that is 10.
    if (date.size() != firstDash + 6 || date[firstDash + 3] != u'-')
        return false;
    if (!digitsAt(date, firstDash + 1, 2) || !digitsAt(date, firstDash + 4, 2))
        return false;
    bool ok = false;
    // The year may be longer than an int can hold, so it is read as a 64-bit number. A year too
    // long even for that fails toLongLong, and the date is refused.
    const qint64 year = date.mid(start, firstDash - start).toLongLong(&ok);
    if (!ok)
        return false;
    const int month = numberAt(date, firstDash + 1, 2);
    const int day = numberAt(date, firstDash + 4, 2);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return false;
    // February gets a 29th day only in leap years: 2024-02-29 passes and 2023-02-29 does not.
    return day <= days[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
}

// Offset errors are kept apart from other time errors because check throws a different message for
// them.
enum class TimeCheck
{
    Valid,
    Invalid,
    BadOffset
};

TimeCheck checkTime(QStringView time)
{
    // hh:mm:ss is the shortest time there is
    if (time.size() < 8 || !digitsAt(time, 0, 2) || time[2] != u':' || !digitsAt(time, 3, 2) || time[5] != u':' ||
        !digitsAt(time, 6, 2))
        return TimeCheck::Invalid;
    const int h = numberAt(time, 0, 2), m = numberAt(time, 3, 2), s = numberAt(time, 6, 2);
    // 24:00:00 is the only time accepted with hour 24; 24:00:01 and 24:30:00 are invalid, and a
    // seconds value of 60 is refused.
    if (!(h < 24 && m < 60 && s < 60) && !(h == 24 && m == 0 && s == 0))
        return TimeCheck::Invalid;
    qsizetype pos = 8;
    // The optional fraction is a dot followed by one or more digits of any length, such as ".5" or
    // ".123456". A bare dot makes the time invalid.
    if (pos < time.size() && time[pos] == u'.') {
        qsizetype end = pos + 1;
        while (end < time.size() && time[end] >= u'0' && time[end] <= u'9')
            ++end;
        if (end == pos + 1)
            return TimeCheck::Invalid;
        pos = end;
    }
    if (pos == time.size())
        return TimeCheck::Valid;
    // 'Z' must be the last character. A 'Z' followed by anything else reaches the sign test and is
    // invalid.
    if (time[pos] == u'Z' && pos + 1 == time.size())
        return TimeCheck::Valid;
    if (time[pos] != u'+' && time[pos] != u'-')
        return TimeCheck::Invalid;
    const QStringView offset = time.mid(pos);
    // The offset must be exactly a sign followed by hh:mm: "+05:30" passes, while "+5:30" and
    // "+0530" give BadOffset. Hours up to 14 and minutes up to 59 are allowed, so "+14:59" passes.
    const bool wellFormed = offset.size() == 6 && digitsAt(offset, 1, 2) && offset[3] == u':' && digitsAt(offset, 4, 2);
    if (!wellFormed || numberAt(offset, 1, 2) > 14 || numberAt(offset, 4, 2) > 59)
        return TimeCheck::BadOffset;
    return TimeCheck::Valid;
}

} // namespace

void XsdDateTime::check(const QString& text)
{
    // Only the first 'T' splits the text; any later 'T' lands in the time part and fails there.
    const qsizetype t = text.indexOf(u'T');
    const QStringView date = t < 0 ? QStringView(text) : QStringView(text).left(t);
    if (!validDate(date))
        throw AppError(QStringLiteral("Invalid date string: %1").arg(date));
    if (t < 0)
        return;
    const QStringView time = QStringView(text).mid(t + 1);
    switch (checkTime(time)) {
    case TimeCheck::Valid:
        return;
    case TimeCheck::Invalid:
        throw AppError(QStringLiteral("Invalid time string: %1").arg(time));
    case TimeCheck::BadOffset:
        // Unlike the other two messages, this one does not quote the input.
        throw AppError(QStringLiteral("Hour Offset portion of time invalid"));
    }
}
