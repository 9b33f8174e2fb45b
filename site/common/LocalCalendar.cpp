/*
 * Converts between UTC instants and local dates for one time zone. LocalDate does civil-date
 * arithmetic on a count of days since 1970-01-01. LocalCalendar::load reads a TZif file into a
 * sorted list of transitions and, from version 2 files, the POSIX rule that holds after the last
 * transition. offsetAt finds the UTC offset for a second, and dateOf, timeText and startOf are
 * built on it. A calendar from utc() has no transitions and an offset of 0.
 */
#include "common/LocalCalendar.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

constexpr int64_t kDaySeconds = 86400;

int64_t floorDiv(int64_t a, int64_t b)
{
    // Rounds toward minus infinity where / truncates. floorDiv(-1, 1000) is -1, not 0, so an
    // instant just before the epoch falls on the previous second and the previous day.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The zoneinfo folder; TZDIR moves it, as it does for the C library.
std::string zoneDir()
{
    // An empty TZDIR counts as unset.
    const char* dir = std::getenv("TZDIR");
    return dir && *dir ? dir : "/usr/share/zoneinfo";
}

uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

int64_t be64(const unsigned char* p)
{
    // The high word is shifted as unsigned and only then reinterpreted, so a negative 64-bit
    // transition time keeps its two's-complement value.
    return int64_t(uint64_t(be32(p)) << 32 | be32(p + 4));
}

// A POSIX TZ string's parts: "CET-1CEST,M3.5.0,M10.5.0/3", "<+08>-8", "CST-8".
class RuleReader
{
public:
    explicit RuleReader(const std::string& text) : m_text(text) {}

    // Accepts either an angle-bracketed name, skipped up to its '>', or a run of at least three
    // letters. Only the position moves; the name is not kept.
    bool name()
    {
        if (at() == '<') {
            const size_t end = m_text.find('>', m_pos);
            if (end == std::string::npos)
                return false;
            m_pos = end + 1;
            return true;
        }
        const size_t start = m_pos;
        while (m_pos < m_text.size() && std::isalpha(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
        return m_pos - start >= 3;
    }
    // [+-]hh[:mm[:ss]] in seconds.
    bool time(int32_t& out)
    {
        // Reads an optional sign, then up to three colon-separated groups, and each group must
        // have a digit. "-8" gives -28800 and "2:30" gives 9000.
        int sign = 1;
        if (at() == '+' || at() == '-')
            sign = m_text[m_pos++] == '-' ? -1 : 1;
        int parts[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                if (at() != ':')
                    break;
                ++m_pos;
            }
            const size_t start = m_pos;
            while (std::isdigit(static_cast<unsigned char>(at())))
                parts[i] = parts[i] * 10 + (m_text[m_pos++] - '0');
            if (m_pos == start)
                return false;
        }
        out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
        return true;
    }
    // Mm.w.d[/time]
    bool date(int out[4])
    {
        // Fills out[0..2] with month, week and weekday, where week 5 means the last such weekday.
        // out[3] is the local time of the change in seconds, 7200 (02:00) when no "/time" follows.
        if (at() != 'M')
            return false;
        ++m_pos;
        for (int i = 0; i < 3; ++i) {
            if (i > 0 && m_text[m_pos++] != '.')
                return false;
            const size_t start = m_pos;
            out[i] = 0;
            while (std::isdigit(static_cast<unsigned char>(at())))
                out[i] = out[i] * 10 + (m_text[m_pos++] - '0');
            if (m_pos == start)
                return false;
        }
        out[3] = 7200;
        if (at() == '/') {
            ++m_pos;
            int32_t t = 0;
            if (!time(t))
                return false;
            out[3] = t;
        }
        return out[0] >= 1 && out[0] <= 12 && out[1] >= 1 && out[1] <= 5 && out[2] >= 0 && out[2] <= 6;
    }
    bool take(char c)
    {
        if (at() != c)
            return false;
        ++m_pos;
        return true;
    }
    bool done() const { return m_pos >= m_text.size(); }

private:
    char at() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    const std::string& m_text;
    size_t m_pos = 0;
};

// The local midnight of the rule's day in that year, as seconds of a UTC clock.
int64_t ruleDay(int year, const int rule[4])
{
    const LocalDate first{year, rule[0], 1};
    const int64_t firstDays = first.days();
    // The weekday uses Sunday as 0, as the rule's d field does. Day 0 gives 4, a Thursday.
    const int firstWeekday = int((firstDays % 7 + 7 + 4) % 7); // 1970-01-01 was a Thursday
    // Steps from the month's first weekday to the rule's weekday, then adds whole weeks. In a
    // 31-day month starting on a Friday (5), M3.5.0 gives 1 + (0 - 5 + 7) % 7 + 4 * 7 = 31. When
    // week 5 overshoots a shorter month, the loop steps back a week.
    int day = 1 + (rule[2] - firstWeekday + 7) % 7 + (rule[1] - 1) * 7;
    while (day > LocalDate::daysInMonth(year, rule[0]))
        day -= 7;
    // No offset is applied here. The caller adds the rule's time of day and converts that local
    // time to UTC.
    return (firstDays + day - 1) * kDaySeconds;
}

} // namespace

int64_t LocalDate::days() const
{
    // H. Hinnant's days_from_civil.
    const int y = year - (month <= 2);
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

LocalDate LocalDate::fromDays(int64_t z)
{
    // The inverse of days(), using the same March-based eras. fromDays(59) gives 1970-03-01.
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return {int(yoe + era * 400 + (m <= 2)), m, d};
}

LocalDate LocalDate::fromNumber(int32_t number)
{
    // Splits a yyyymmdd number by division, so 19700301 becomes {1970, 3, 1}. Nothing here checks
    // the parts.
    return {number / 10000, number / 100 % 100, number % 100};
}

std::string LocalDate::text() const
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    return buffer;
}

bool LocalDate::parse(const std::string& text, LocalDate& out)
{
    // Accepts only yyyy-mm-dd with digits in place, a day that exists in that month and a year
    // from 1970 on. "1970-02-29" fails; "1972-02-29" passes.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    const LocalDate date{std::atoi(text.substr(0, 4).c_str()), std::atoi(text.substr(5, 2).c_str()),
                         std::atoi(text.substr(8, 2).c_str())};
    if (date.year < 1970 || date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > daysInMonth(date.year, date.month))
        return false;
    out = date;
    return true;
}

LocalDate LocalDate::weekStart() const
{
    const int64_t d = days();
    // Counts the days since the Monday. Day 0 gives 3, so the week of 1970-01-01 starts on
    // 1969-12-29.
    const int64_t mondayBased = ((d + 3) % 7 + 7) % 7; // 1970-01-01 was a Thursday: 3 days after Monday
    return fromDays(d - mondayBased);
}

LocalDate LocalDate::nextMonthStart() const
{
    return month == 12 ? LocalDate{year + 1, 1, 1} : LocalDate{year, month + 1, 1};
}

int LocalDate::daysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Precondition: month is 1 to 12, since it indexes kDays. A leap year is every fourth year,
    // except century years not divisible by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

LocalCalendar LocalCalendar::utc()
{
    LocalCalendar calendar;
    calendar.m_name = "UTC";
    return calendar;
}

LocalCalendar LocalCalendar::load(const std::string& requested)
{
    std::string name = requested;
    std::string path;
    // An empty request tries TZ (without a leading ':') first, then the name in /etc/timezone.
    // Failing both, it reads /etc/localtime under the name "UTC".
    if (name.empty()) {
        const char* tz = std::getenv("TZ");
        if (tz && *tz) {
            name = tz[0] == ':' ? tz + 1 : tz;
        } else {
            std::ifstream zoneFile("/etc/timezone");
            if (zoneFile && std::getline(zoneFile, name) && !name.empty() && name.find("..") == std::string::npos) {
                path = zoneDir() + "/" + name;
            } else {
                name = "UTC";
                path = "/etc/localtime";
            }
        }
    }
    // These checks keep the name inside the zoneinfo folder before any path is built from it.
    if (name.empty() || name.find("..") != std::string::npos || name[0] == '/' || name[0] == '-')
        throw std::runtime_error("unknown time zone " + name);
    if (path.empty())
        path = zoneDir() + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // When no zone was asked for and the name resolved to UTC, a missing file gives the
        // built-in UTC calendar. A missing file for any other name throws.
        if (requested.empty() && (name == "UTC" || name == "Etc/UTC"))
            return utc();
        throw std::runtime_error("unknown time zone " + name + " (no " + path + ")");
    }
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::runtime_error damaged("the time zone file " + path + " is damaged");

    // TZif: a header, the 32-bit data, and from version 2 on a second header with 64-bit data and
    // the POSIX rule in a footer; only the second part is read when it is there.
    auto header = [&](size_t at, uint32_t counts[6]) {
        // Each header is 44 bytes, and its six counts start at byte 20.
        if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0)
            throw damaged;
        for (int i = 0; i < 6; ++i)
            counts[i] = be32(bytes + at + 20 + 4 * i);
    };
    uint32_t c[6]; // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    header(0, c);
    const char version = data[4];
    size_t at = 44;
    int timeSize = 4;
    if (version >= '2') {
        // Skips the version 1 block, which uses 4-byte times: 5 bytes per transition (time plus
        // type index), 6 per type, the abbreviation characters, 8 per leap record, and one byte
        // per standard and per UT indicator.
        at += size_t(c[3]) * 5 + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * 8 + c[1] + c[0];
        header(at, c);
        at += 44;
        timeSize = 8;
    }
    const size_t need =
        size_t(c[3]) * (timeSize + 1) + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * (timeSize + 4) + c[1] + c[0];
    // A file with no local types has no offset to give, so it counts as damaged.
    if (c[4] == 0 || data.size() < at + need)
        throw damaged;
    const unsigned char* times = bytes + at;
    const unsigned char* indices = times + size_t(c[3]) * timeSize;
    const unsigned char* types = indices + c[3];
    auto typeOffset = [&](unsigned index) {
        if (index >= c[4])
            throw damaged;
        // Each local type is 6 bytes, and its first 4 hold the signed UTC offset in seconds.
        return int32_t(be32(types + index * 6));
    };

    LocalCalendar calendar;
    calendar.m_name = name;
    // Type 0 applies before the first transition.
    calendar.m_initialOffset = typeOffset(0);
    for (uint32_t i = 0; i < c[3]; ++i) {
        // Version 1 times are signed 32-bit values, hence the cast through int32_t.
        const int64_t t = timeSize == 8 ? be64(times + 8 * i) : int64_t(int32_t(be32(times + 4 * i)));
        calendar.m_transitions.push_back({t, typeOffset(indices[i])});
    }
    // offsetAt binary-searches the transitions, so they must be in ascending order.
    if (!std::is_sorted(calendar.m_transitions.begin(), calendar.m_transitions.end(),
                        [](const Transition& a, const Transition& b) { return a.at < b.at; }))
        throw damaged;

    if (version >= '2') {
        const size_t footer = at + need;
        const size_t end = data.find('\n', footer + 1);
        // The footer is a newline, the POSIX rule and another newline, placed right after the
        // data.
        if (footer < data.size() && data[footer] == '\n' && end != std::string::npos) {
            const std::string rule = data.substr(footer + 1, end - footer - 1);
            RuleReader r(rule);
            int32_t stdOffset = 0;
            if (!rule.empty() && r.name() && r.time(stdOffset)) {
                // POSIX offsets count west of Greenwich as positive, so the sign flips here.
                // "CST-8" gives stdOffset -28800 and m_stdOffset 28800.
                calendar.m_stdOffset = -stdOffset;
                if (r.done()) {
                    calendar.m_hasRule = true;
                } else if (r.name()) {
                    // Without an explicit DST offset, summer time is one hour ahead of standard
                    // time.
                    int32_t dstOffset = stdOffset - 3600;
                    if (!r.take(',') && !r.time(dstOffset))
                        dstOffset = stdOffset - 3600;
                    calendar.m_dstOffset = -dstOffset;
                    r.take(',');
                    // When the rule names a DST zone but lacks valid start and end dates,
                    // m_hasRule stays false. offsetAt then keeps the last transition's offset.
                    if (r.date(calendar.m_dstStart) && r.take(',') && r.date(calendar.m_dstEnd) && r.done()) {
                        calendar.m_hasRule = true;
                        calendar.m_ruleHasDst = true;
                    }
                }
            }
        }
    }
    return calendar;
}

int32_t LocalCalendar::offsetAt(int64_t t) const
{
    // With neither transitions nor a rule there is only the initial offset, which is 0 for utc().
    if (m_transitions.empty() && !m_hasRule)
        return m_initialOffset;
    if (!m_transitions.empty() && t < m_transitions.front().at)
        return m_initialOffset;
    if (m_transitions.empty() || t >= m_transitions.back().at) {
        if (!m_hasRule)
            return m_transitions.back().offset;
        if (!m_ruleHasDst)
            return m_stdOffset;
        // The rule's year is taken from the local standard-time date of t.
        const int year = LocalDate::fromDays(floorDiv(t + m_stdOffset, kDaySeconds)).year;
        // The start time is written in local standard time and the end in local summer time, so
        // each is moved to UTC with its own offset.
        const int64_t start = ruleDay(year, m_dstStart) + m_dstStart[3] - m_stdOffset;
        const int64_t end = ruleDay(year, m_dstEnd) + m_dstEnd[3] - m_dstOffset;
        // When the start falls after the end within the year, the summer period wraps across the
        // new year.
        const bool dst = start < end ? (t >= start && t < end) : (t < end || t >= start);
        return dst ? m_dstOffset : m_stdOffset;
    }
    // Between transitions, the offset is that of the last transition at or before t.
    const auto next = std::upper_bound(m_transitions.begin(), m_transitions.end(), t,
                                       [](int64_t value, const Transition& tr) { return value < tr.at; });
    return std::prev(next)->offset;
}

int32_t LocalCalendar::offsetSeconds(int64_t utcMs) const
{
    return offsetAt(floorDiv(utcMs, 1000));
}

LocalDate LocalCalendar::dateOf(int64_t utcMs) const
{
    const int64_t t = floorDiv(utcMs, 1000);
    // The local date is the UTC second plus the offset, floor-divided into days, so times before
    // the epoch still land on the right day.
    return LocalDate::fromDays(floorDiv(t + offsetAt(t), kDaySeconds));
}

std::string LocalCalendar::timeText(int64_t utcMs) const
{
    const int64_t t = floorDiv(utcMs, 1000);
    const int64_t local = t + offsetAt(t);
    const int64_t days = floorDiv(local, kDaySeconds);
    const int64_t second = local - days * kDaySeconds;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d", int(second / 3600), int(second / 60 % 60),
                  int(second % 60));
    return LocalDate::fromDays(days).text() + buffer;
}

int64_t LocalCalendar::startOf(const LocalDate& date) const
{
    // The earliest second whose local date is this day or later; offsets stay within a day, so
    // it lies within a day of the UTC midnight of the same date.
    const int64_t target = date.days();
    // The search window is one day either side of the date's UTC midnight. In a zone at +8, the
    // answer for day D is D * 86400 - 28800, returned as milliseconds.
    int64_t low = target * kDaySeconds - kDaySeconds;
    int64_t high = target * kDaySeconds + kDaySeconds;
    while (low < high) {
        const int64_t mid = low + (high - low) / 2;
        if (floorDiv(mid + offsetAt(mid), kDaySeconds) >= target)
            high = mid;
        else
            low = mid + 1;
    }
    return low * 1000;
}
