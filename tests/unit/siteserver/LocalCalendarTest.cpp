// The site's time zone: days from UTC instants and back, across DST changes and beyond the
// zone file's last transition, where the file's POSIX rule takes over.

#include "common/LocalCalendar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace {

// Throws on malformed text, so a mistyped case fails loudly instead of comparing a default date.
LocalDate date(const std::string& text)
{
    LocalDate d;
    if (!LocalDate::parse(text, d))
        throw std::invalid_argument(text);
    return d;
}

// Expected figures from Python's zoneinfo over the same tzdata.
struct DayStart
{
    const char* zone;
    const char* day;
    // Milliseconds since the Unix epoch, in UTC, of the local day's first instant.
    int64_t startMs;
};

const DayStart kDayStarts[] = {
    {"Europe/Berlin", "2026-03-29", 1774738800000}, // 23 hours long: clocks go forward at 02:00
    {"Europe/Berlin", "2026-03-30", 1774821600000},
    {"Europe/Berlin", "2026-10-25", 1792879200000}, // 25 hours long
    {"Europe/Berlin", "2026-10-26", 1792969200000},
    {"Europe/Berlin", "2040-01-01", 2208985200000}, // past the file's transitions: its rule
    {"Europe/Berlin", "2040-07-01", 2224706400000},
    {"Asia/Shanghai", "2026-12-17", 1797436800000},
    {"America/Santiago", "2026-09-06", 1788667200000}, // midnight skipped: the day begins at 01:00
    {"America/Santiago", "2026-04-05", 1775361600000}, // midnight twice: the day begins at the second
    {"America/Santiago", "2045-09-03", 2388024000000},
    {"Australia/Sydney", "2045-10-01", 2390392800000}, // southern summer time by the rule
    {"Australia/Sydney", "2045-10-02", 2390475600000},
    {"UTC", "2026-12-16", 1797379200000},
};

TEST(LocalCalendar, DayBeginsAtTheZonesLocalMidnight)
{
    for (const DayStart& c : kDayStarts) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.day);
        const LocalCalendar calendar = LocalCalendar::load(c.zone);
        EXPECT_EQ(calendar.startOf(date(c.day)), c.startMs);
        EXPECT_EQ(calendar.dateOf(c.startMs), date(c.day));
        // The millisecond before the start must fall on the previous day, which pins startOf to
        // the exact first instant and not just some instant of the day.
        EXPECT_EQ(calendar.dateOf(c.startMs - 1), date(c.day).plusDays(-1));
    }
}

TEST(LocalCalendar, EveryDayOfSeveralYearsStartsWhereThePreviousEnds)
{
    for (const char* zone : {"Europe/Berlin", "Asia/Shanghai", "America/New_York", "Australia/Sydney"}) {
        SCOPED_TRACE(zone);
        const LocalCalendar calendar = LocalCalendar::load(zone);
        int shortDays = 0;
        int longDays = 0;
        // Twenty years, 2025 through 2044; each day must end where the next one's start begins.
        for (LocalDate d = date("2025-01-01"); d < date("2045-01-01"); d = d.plusDays(1)) {
            const int64_t start = calendar.startOf(d);
            const int64_t next = calendar.startOf(d.plusDays(1));
            ASSERT_EQ(calendar.dateOf(start), d);
            ASSERT_EQ(calendar.dateOf(next - 1), d);
            // The comparison is a bool, so each line adds 0 or 1.
            shortDays += next - start == 23 * 3600'000;
            longDays += next - start == 25 * 3600'000;
            ASSERT_TRUE(next - start == 24 * 3600'000 || next - start == 23 * 3600'000 ||
                        next - start == 25 * 3600'000);
        }
        const bool hasDst = std::string(zone) != "Asia/Shanghai";
        // In each zone with summer time, twenty years give one spring-forward day and one
        // fall-back day per year; Shanghai has neither.
        EXPECT_EQ(shortDays, hasDst ? 20 : 0);
        EXPECT_EQ(longDays, hasDst ? 20 : 0);
    }
}

TEST(LocalCalendar, OffsetFollowsSummerTime)
{
    const LocalCalendar berlin = LocalCalendar::load("Europe/Berlin");
    // One second later, 01:00Z, is 02:00 local, where Berlin moves from UTC+1 to UTC+2.
    EXPECT_EQ(berlin.offsetSeconds(1774745999000), 3600); // 2026-03-29 00:59:59Z
    EXPECT_EQ(berlin.offsetSeconds(1774746000000), 7200);
    EXPECT_EQ(LocalCalendar::load("Asia/Shanghai").offsetSeconds(1774746000000), 8 * 3600);
    EXPECT_EQ(LocalCalendar::utc().offsetSeconds(1774746000000), 0);
}

TEST(LocalDate, WeeksBeginOnMondayAndMonthsWrap)
{
    EXPECT_EQ(date("2026-12-16").weekStart(), date("2026-12-14")); // a Wednesday
    EXPECT_EQ(date("2026-12-14").weekStart(), date("2026-12-14"));
    EXPECT_EQ(date("2027-01-03").weekStart(), date("2026-12-28")); // a Sunday, the week across the year
    // The epoch's first day was a Thursday, so its week starts in 1969, which takes weekStart
    // below day zero.
    EXPECT_EQ(date("1970-01-01").weekStart(), (LocalDate{1969, 12, 29}));
    EXPECT_EQ(date("2026-12-16").nextMonthStart(), date("2027-01-01"));
    // 2024 is a leap year: February's first day plus its 29 days lands on March 1.
    EXPECT_EQ(date("2024-02-10").monthStart().plusDays(LocalDate::daysInMonth(2024, 2)), date("2024-03-01"));
    EXPECT_EQ(LocalDate::fromNumber(20261216), date("2026-12-16"));
    EXPECT_EQ(date("2026-12-16").number(), 20261216);
    // Round-trips day counts from before the epoch through about 270 years; the step of 37 lands
    // on varied days of the month.
    for (int64_t d = -800; d < 100000; d += 37)
        ASSERT_EQ(LocalDate::fromDays(d).days(), d);
}

TEST(LocalDate, ParseTakesOnlyRealDatesInOneForm)
{
    const std::pair<const char*, bool> cases[] = {
        {"2024-02-29", true},  {"2026-02-29", false}, {"2026-13-01", false}, {"2026-00-10", false},
        {"2026-1-01", false},  {"2026/01/01", false}, {"20260101", false},   {"2026-01-01 ", false},
        {"2026-04-31", false}, {"2026-12-31", true},  {"", false},           {"+026-01-01", false},
    };
    for (const auto& [text, valid] : cases) {
        LocalDate d;
        EXPECT_EQ(LocalDate::parse(text, d), valid) << text;
        if (valid) {
            // A date that parses must print back exactly, zero-padded as YYYY-MM-DD.
            EXPECT_EQ(d.text(), text);
        }
    }
}

TEST(LocalCalendar, UnknownOrDamagedZoneIsRefusedByName)
{
    // An unknown zone, a relative path that climbs out, an absolute path and a file that is not a
    // zone must all throw a runtime_error that mentions the time zone.
    for (const char* name : {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "zone.tab"}) {
        try {
            LocalCalendar::load(name);
            ADD_FAILURE() << name << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("time zone"), std::string::npos) << e.what();
        }
    }
}

TEST(LocalCalendar, SystemZoneComesFromTZ)
{
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    // The leading colon is the POSIX form naming a zone file; an empty name asks load for the
    // system zone, taken from TZ.
    setenv("TZ", ":Asia/Shanghai", 1);
    const LocalCalendar calendar = LocalCalendar::load("");
    // TZ is restored before any check, so later tests see the environment as it was.
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    EXPECT_EQ(calendar.name(), "Asia/Shanghai");
    EXPECT_EQ(calendar.offsetSeconds(0), 8 * 3600);
}

} // namespace
