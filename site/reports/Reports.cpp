/*
 * Runs the reports over the store's rollups. The query's grouping picks the store's column; run
 * reads the period's days and whole months from the daily and monthly tables and merges the rows
 * by report key into sorted lines with a total. Week rows come from the daily table, each day
 * keyed by the start of its week, so a week's days add up in one line. Names then replace the
 * labels for departments, branches and devices, and the scales found in the total decide the level
 * columns. Single ratings are read between the calendar's local day starts.
 */
#include "reports/Reports.h"

#include "reports/ReportNames.h"

#include <map>

namespace {

// The one table of grouping names, read in both directions by parseReportGrouping and
// reportGroupingName.
const std::pair<ReportGrouping, const char*> kGroupings[] = {
    {ReportGrouping::Staff, "staff"},   {ReportGrouping::Department, "department"},
    {ReportGrouping::Branch, "branch"}, {ReportGrouping::Device, "device"},
    {ReportGrouping::Day, "day"},       {ReportGrouping::Week, "week"},
    {ReportGrouping::Month, "month"},
};

RollupColumn storeColumn(ReportGrouping by)
{
    switch (by) {
    case ReportGrouping::Staff:
        return RollupColumn::Staff;
    case ReportGrouping::Department:
        return RollupColumn::Department;
    case ReportGrouping::Branch:
        return RollupColumn::Branch;
    case ReportGrouping::Device:
        return RollupColumn::Device;
    case ReportGrouping::Day:
    case ReportGrouping::Week:
        // Weeks have no column of their own; reportKey merges their days.
        return RollupColumn::Day;
    case ReportGrouping::Month:
        return RollupColumn::Month;
    }
    return RollupColumn::Staff;
}

// The store's key of a row as the report shows it.
std::string reportKey(ReportGrouping by, const std::string& key)
{
    // For date groupings the store's key is numeric and atoi reads it; for the other groupings the
    // number goes unused.
    const int32_t number = std::atoi(key.c_str());
    switch (by) {
    case ReportGrouping::Day:
        return LocalDate::fromNumber(number).text();
    case ReportGrouping::Week:
        return LocalDate::fromNumber(number).weekStart().text();
    case ReportGrouping::Month:
        // A month key is a date number divided by 100, so key * 100 + 1 is the first day of that
        // month, and the first seven characters of that day's text name the month.
        return LocalDate::fromNumber(number * 100 + 1).text().substr(0, 7);
    default:
        return key;
    }
}

} // namespace

bool parseReportGrouping(const std::string& name, ReportGrouping& out)
{
    for (const auto& [grouping, text] : kGroupings) {
        if (name == text) {
            out = grouping;
            return true;
        }
    }
    // out is left as it was for an unknown name.
    return false;
}

const char* reportGroupingName(ReportGrouping grouping)
{
    for (const auto& [g, text] : kGroupings)
        if (g == grouping)
            return text;
    return "";
}

std::optional<double> ReportLine::satisfactionRate() const
{
    // No ratings gives no rate instead of a division by zero; responseRate does the same for zero
    // invitations.
    if (counts.ratings() == 0)
        return std::nullopt;
    return double(RatingScale::satisfiedOfAll(counts)) / double(counts.ratings());
}

std::vector<int64_t> Report::perLevel(const RollupCounts& counts) const
{
    std::vector<int64_t> values;
    for (const RatingScale* scale : scales)
        for (const int64_t count : scale->perLevel(counts))
            values.push_back(count);
    return values;
}

std::optional<double> ReportLine::responseRate() const
{
    if (counts.invitations == 0)
        return std::nullopt;
    return double(counts.ratings()) / double(counts.invitations);
}

Reports::Reports(Store& store, LocalCalendar calendar) : m_store(store), m_calendar(std::move(calendar)) {}

// Periods are taken in the calendar's zone at nowMs. last-month steps back one day from this
// month's first day and takes that day's month. An unknown name returns false and leaves out
// unchanged.
bool Reports::namedPeriod(const std::string& name, int64_t nowMs, ReportPeriod& out) const
{
    const LocalDate today = m_calendar.dateOf(nowMs);
    if (name == "today")
        out = {today, today};
    else if (name == "this-week")
        out = {today.weekStart(), today.weekStart().plusDays(6)};
    else if (name == "this-month")
        out = {today.monthStart(), today.nextMonthStart().plusDays(-1)};
    else if (name == "last-month")
        out = {today.monthStart().plusDays(-1).monthStart(), today.monthStart().plusDays(-1)};
    else
        return false;
    return true;
}

Report Reports::run(const ReportQuery& query)
{
    Report report;
    report.query = query;
    const RollupColumn column = storeColumn(query.by);
    const ReportPeriod& period = query.period;
    std::map<std::string, ReportLine> lines;
    auto add = [&](const std::vector<RollupRow>& rows) {
        for (const RollupRow& row : rows) {
            const std::string key = reportKey(query.by, row.key);
            // operator[] creates a line the first time a key is seen, so rows from both tables,
            // and the days of one week, add into one line.
            ReportLine& line = lines[key];
            line.key = key;
            // The greater label in string order wins, so a non-empty label beats an empty one
            // among the merged rows.
            line.label = std::max(line.label, row.label);
            line.counts += row.counts;
        }
    };
    auto days = [&](const LocalDate& from, const LocalDate& to) {
        add(m_store.rollupReport(RollupTable::Daily, from.number(), to.number(), column, query.filter));
    };

    // A period whose end is before its start reads nothing.
    if (period.to < period.from) {
        // an empty period: no rows, zero totals
    } else if (column == RollupColumn::Day) {
        days(period.from, period.to);
    } else {
        // Partial months at either end from the days, the whole months between from the months.
        LocalDate cursor = period.from;
        std::optional<LocalDate> firstMonth;
        LocalDate lastMonth;
        // Only the first month can start after its first day, and only the last can end before its
        // month's end, so the whole months form one run that a single monthly query reads. For
        // example, from the 15th of one month to the 10th of the month three later, this reads
        // days 15 to the month's end, the two whole months between as one range, then days 1 to
        // 10.
        while (cursor <= period.to) {
            const LocalDate monthEnd = cursor.nextMonthStart().plusDays(-1);
            if (cursor.day == 1 && monthEnd <= period.to) {
                if (!firstMonth)
                    firstMonth = cursor;
                lastMonth = cursor;
            } else {
                days(cursor, std::min(monthEnd, period.to));
            }
            cursor = cursor.nextMonthStart();
        }
        // number() / 100 drops the day, giving the monthly table's month key.
        if (firstMonth)
            add(m_store.rollupReport(RollupTable::Monthly, firstMonth->number() / 100, lastMonth.number() / 100, column,
                                     query.filter));
    }
    const ReportNames names(m_store);
    // std::map yields the lines in ascending key order, which becomes the report's row order.
    for (auto& [key, line] : lines) {
        switch (query.by) {
        case ReportGrouping::Department:
            line.label = names.department(key, line.label);
            break;
        case ReportGrouping::Branch:
            line.label = names.branch(key);
            break;
        case ReportGrouping::Device:
            line.label = names.device(std::atoi(key.c_str()));
            break;
        default:
            break;
        }
        report.total.counts += line.counts;
        report.rows.push_back(std::move(line));
    }
    report.total.key = "total";
    for (const int size : report.total.counts.scales())
        report.scales.push_back(&RatingScale::stored(size));
    // With no scale in the counts, the site's scale is used, so the table still has level columns.
    if (report.scales.empty())
        report.scales.push_back(&RatingScale::stored(m_store.siteScale()));
    return report;
}

std::vector<PromptRecord> Reports::dissatisfied(const ReportQuery& query)
{
    // Collects the bad values of every scale size, so dissatisfied prompts are found whichever
    // scale rated them.
    std::vector<ScaleLevel> bad;
    for (const int size : RatingScale::kSizes)
        for (const int value : RatingScale::withLevels(size)->badValues())
            bad.push_back({size, value});
    return m_store.ratedPrompts(query.period.from.number(), query.period.to.number(), bad, query.filter);
}

void Reports::eachRating(const ReportQuery& query, const std::function<void(const StoredRating&)>& each)
{
    // The range ends at the start of the day after to, so the whole last day is included.
    m_store.eachRating(m_calendar.startOf(query.period.from), m_calendar.startOf(query.period.to.plusDays(1)),
                       query.filter, each);
}
