#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A date of the proleptic Gregorian calendar, without a time zone.
struct LocalDate
{
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31

    // Days since 1970-01-01.
    int64_t days() const;
    static LocalDate fromDays(int64_t days);
    // 20261216: sorts as the dates do and reads as one; the roll-ups keep days in this form.
    int32_t number() const { return year * 10000 + month * 100 + day; }
    static LocalDate fromNumber(int32_t number);
    // "2026-12-16"; parse() takes the same form and fails on anything else (or a day that does
    // not exist).
    std::string text() const;
    static bool parse(const std::string& text, LocalDate& out);

    LocalDate plusDays(int64_t n) const { return fromDays(days() + n); }
    // The Monday of its week (weeks start on Monday).
    LocalDate weekStart() const;
    LocalDate monthStart() const { return {year, month, 1}; }
    LocalDate nextMonthStart() const;
    static int daysInMonth(int year, int month);

    auto operator<=>(const LocalDate&) const = default;
};

// The site's time zone: UTC instants to local dates and back, from the system's zoneinfo files
// (TZif), not the C library's process-wide TZ, so that any thread may ask, and tests may hold
// several zones at once. Beyond the file's last transition the file's own POSIX rule applies.
class LocalCalendar
{
public:
    // name: "Europe/Berlin", "UTC", ...; empty: the system's zone (TZ, else /etc/localtime, else
    // UTC). Throws std::runtime_error naming the zone when it is unknown or its file is damaged.
    static LocalCalendar load(const std::string& name);
    static LocalCalendar utc();

    const std::string& name() const { return m_name; }
    // Offset of local time from UTC at that instant, in seconds.
    int32_t offsetSeconds(int64_t utcMs) const;
    LocalDate dateOf(int64_t utcMs) const;
    // "2026-12-16 09:00:05", local time to the second.
    std::string timeText(int64_t utcMs) const;
    // The first instant of that local day, in ms since the epoch. A day whose midnight falls in a
    // gap begins when the gap ends.
    int64_t startOf(const LocalDate& date) const;

private:
    struct Transition
    {
        int64_t at; // seconds since the epoch, UTC
        int32_t offset;
    };

    int32_t offsetAt(int64_t utcSeconds) const;

    std::string m_name;
    std::vector<Transition> m_transitions;
    int32_t m_initialOffset = 0;
    // Rule after the last transition: standard offset, and when it has one, DST offset with the
    // start and end given as (month, week, weekday, seconds after local midnight).
    bool m_hasRule = false;
    int32_t m_stdOffset = 0;
    int32_t m_dstOffset = 0;
    bool m_ruleHasDst = false;
    int m_dstStart[4] = {};
    int m_dstEnd[4] = {};
};
