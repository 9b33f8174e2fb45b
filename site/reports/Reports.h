#pragma once

#include "common/LocalCalendar.h"
#include "scale/RatingScale.h"
#include "store/Store.h"

#include <optional>
#include <string>
#include <vector>

enum class ReportGrouping
{
    Staff,
    Department,
    Branch,
    Device,
    Day,
    Week,
    Month,
};

// The grouping's name in the pages and the API (staff, department, branch, device, day, week,
// month); false when there is none of that name.
bool parseReportGrouping(const std::string& name, ReportGrouping& out);
const char* reportGroupingName(ReportGrouping grouping);

// Inclusive days of the site's calendar.
struct ReportPeriod
{
    LocalDate from;
    LocalDate to;
};

struct ReportQuery
{
    ReportPeriod period;
    ReportGrouping by = ReportGrouping::Staff;
    ReportFilter filter;
};

struct ReportLine
{
    std::string key;   // login, department code, branch, device number, 2026-12-16, week's Monday, 2026-12
    std::string label; // the name beside the key (staff member, department, branch, device); empty by time
    RollupCounts counts;

    // Satisfied ratings / counted ratings, each rating's level read in its own scale; nothing
    // without ratings.
    std::optional<double> satisfactionRate() const;
    // Counted ratings / invitations; nothing without invitations.
    std::optional<double> responseRate() const;
};

struct Report
{
    // What the levels of the counts mean: the scales of its ratings, fewest levels first, or the
    // site's alone when it has none. More than one: the report mixes scales, and shows each one's
    // levels apart.
    std::vector<const RatingScale*> scales;
    bool mixed() const { return scales.size() > 1; }
    // The counted ratings of each level of each of the scales, in that order.
    std::vector<int64_t> perLevel(const RollupCounts& counts) const;
    ReportQuery query;
    std::vector<ReportLine> rows;
    ReportLine total;
};

// Satisfaction reports read from the roll-ups: whole months of a period from the monthly table,
// the days at either end (and every day of a report by day or week) from the daily one, so that
// a year costs about as much as a month.
class Reports
{
public:
    // The longest period of an export of single ratings, in days: five years with their leap days.
    // Longer ones are refused at once rather than left to run out a time-out.
    static constexpr int64_t kMostDetailDays = 5 * 365 + 2;
    static bool detailTooLong(const ReportPeriod& period)
    {
        return period.to.days() - period.from.days() >= kMostDetailDays;
    }

    Reports(Store& store, LocalCalendar calendar);

    const LocalCalendar& calendar() const { return m_calendar; }
    // today, this-week, this-month, last-month, relative to the instant given; false for other
    // names.
    bool namedPeriod(const std::string& name, int64_t nowMs, ReportPeriod& out) const;

    Report run(const ReportQuery& query);
    // Every counted rating of a bad level of the period and filter, from the raw rows, in the
    // order they came.
    std::vector<PromptRecord> dissatisfied(const ReportQuery& query);
    // The ratings that arrived in the period's days, kept to the query's filter, in the order they
    // came, a part at a time.
    void eachRating(const ReportQuery& query, const std::function<void(const StoredRating&)>& each);
    Store& store() { return m_store; }

private:
    Store& m_store;
    LocalCalendar m_calendar;
};
