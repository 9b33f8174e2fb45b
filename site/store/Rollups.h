#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The counts that the reports add up, kept per local day (and per month) of the prompt's
// opening, device, and the staff member, department and branch on duty then. Each event of a
// prompt adds its own share; applyChange and the rebuild from raw rows use the same shares, so
// that the two always agree. The store counts ratings by their scale and level whatever the scales
// are (scale/RatingScale.h says what a level means): a table row per scale and level, so that a
// scale of more levels needs no other table.
struct ScaleLevel
{
    int scale = 0; // the scale's number of levels, which names it
    int value = 0; // the level, 1 the best
    auto operator<=>(const ScaleLevel&) const = default;
};

struct RollupCounts
{
    int64_t invitations = 0;                   // prompts opened
    std::map<ScaleLevel, int64_t> levels = {}; // counted ratings by scale and level, those without any left out
    int64_t timeouts = 0;
    int64_t superseded = 0;
    int64_t late = 0; // ratings after the prompt's time, kept but not counted

    int64_t ratings() const;
    int64_t level(int scale, int value) const;
    // The scales of the counted ratings, in order.
    std::vector<int> scales() const;
    RollupCounts& operator+=(const RollupCounts& other);
    bool operator==(const RollupCounts&) const = default;

    static RollupCounts opened();
    // A prompt's end as prompts.end_kind names it ("rated", "timeout", "superseded"), with the
    // prompt's scale and rating.
    static RollupCounts ended(const std::string& endKind, int scale, int rating);
    static RollupCounts lateRating();
};

// Where a prompt's counts go: its local day (20261216) and who was on duty when it opened.
struct RollupKey
{
    int32_t day = 0;
    int32_t dev = 0;
    std::string staffLogin;
    std::string deptCode;
    std::string branch;

    bool operator==(const RollupKey&) const = default;
};

struct RollupKeyHash
{
    size_t operator()(const RollupKey& key) const;
};

// A roll-up row's names, as they were: the largest name seen for the key wins in both the live
// update and the rebuild (names rarely change within a day).
struct RollupNames
{
    std::string staffName;
    std::string deptName;
};

// The rebuild's accumulator: every prompt and late rating of the raw rows in, the daily and
// monthly rows out.
class RollupBuilder
{
public:
    struct Entry
    {
        RollupNames names;
        RollupCounts counts;
    };

    void add(const RollupKey& key, const RollupNames& names, const RollupCounts& counts);
    const std::unordered_map<RollupKey, Entry, RollupKeyHash>& daily() const { return m_daily; }
    // Monthly rows: the key's day is the month (202612), the sum of its days.
    std::unordered_map<RollupKey, Entry, RollupKeyHash> monthly() const;

private:
    std::unordered_map<RollupKey, Entry, RollupKeyHash> m_daily;
};

enum class RollupTable
{
    Daily,
    Monthly,
};

// What a report's rows are grouped by, as far as the store groups them (weeks are days folded
// by the reports).
enum class RollupColumn
{
    Staff,
    Department,
    Branch,
    Device,
    Day,
    Month,
};

// Drill-down: a field that is set keeps to rows of that value, an empty text included (the rows of
// nobody's department are a department of their own on the reports); one that is not set keeps to
// nothing.
struct ReportFilter
{
    std::optional<std::string> staffLogin = std::nullopt;
    std::optional<std::string> deptCode = std::nullopt;
    std::optional<std::string> branch = std::nullopt;
    std::optional<int32_t> dev = std::nullopt;
    // An account's reach: only rows of these branches (empty: every branch).
    std::vector<std::string> branches = {};
};

// One group of a report: its key (a login, a code, a device number, 20261216, 202612) and
// name (the staff member's or department's, else empty).
struct RollupRow
{
    std::string key;
    std::string label;
    RollupCounts counts;
};

// The builders below put together SQL text from nothing but this file's table and column names
// and the enums' choices: every value, the filter's fields included, is a bound parameter, written
// ? as in all of the store's SQL.
//
// The SQL of a report grouped in the database: a row per group, scale and level (RollupLevelRow's
// columns after the key and label), in the order of the groups. Its parameters are the range's two ends, then the
// filter's set fields in the order of ReportFilter (filterSql), each of its branches one. raw: from
// prompts and ratings instead of a roll-up table (the check and the benchmark's floor).
std::string rollupReportSql(RollupTable table, bool raw, RollupColumn by, const ReportFilter& filter);

// " AND <column> = ?" for each set field of the filter and the IN list of its branches, the columns
// written with that prefix ("p." or nothing); its parameters in ReportFilter's order.
std::string filterSql(const std::string& prefix, const ReportFilter& filter);

// " AND <column> IN (?, ...)" with a placeholder for each value (the branches of an account, the
// levels asked for); nothing for none.
std::string inListSql(const std::string& column, size_t values);

// A roll-up table's row: one per key, scale and level. Level 0 (of scale 0) holds what belongs to
// no level (the invitations, time-outs, superseded prompts and late ratings), a level's row its
// counted ratings.
struct RollupLevelRow
{
    int scale = 0;
    int level = 0;
    int64_t invitations = 0;
    int64_t rated = 0;
    int64_t timeouts = 0;
    int64_t superseded = 0;
    int64_t late = 0;
};

// The table rows of the counts, none of them all zero.
std::vector<RollupLevelRow> rollupLevelRows(const RollupCounts& counts);
// Adds a table row to the counts.
void addRollupLevelRow(RollupCounts& counts, const RollupLevelRow& row);

// The upsert that adds one share to a roll-up table's row, with 14 parameters: the period, dev,
// login, department code, branch, scale, level, the two names, then the counts in RollupLevelRow's
// order.
std::string rollupUpsertSql(RollupTable table);

// The insert of one whole row of a roll-up table, with the upsert's parameters.
std::string rollupInsertSql(RollupTable table);
