/*
 * Builds the roll-up counts of prompts, the rebuild's daily and monthly sums of them, and the SQL
 * text that reads and writes rollup_daily and rollup_monthly. opened, ended and lateRating each
 * make one event's share, and += adds shares together. RollupBuilder sums the shares under their
 * keys. rollupLevelRows splits counts into table rows, and addRollupLevelRow folds rows back into
 * counts. The report SQL puts every value in a bound parameter, first the range's two ends and
 * then the filter's fields in filterSql's order.
 */
#include "store/Rollups.h"

#include <functional>
#include <iterator>

int64_t RollupCounts::ratings() const
{
    // Adds every level's count; zero entries add nothing.
    int64_t sum = 0;
    for (const auto& [value, count] : levels)
        sum += count;
    return sum;
}

int64_t RollupCounts::level(int scale, int value) const
{
    const auto it = levels.find({scale, value});
    return it == levels.end() ? 0 : it->second;
}

std::vector<int> RollupCounts::scales() const
{
    std::vector<int> out;
    // Relies on the map's order by scale, then by value, so that the levels of one scale lie
    // together. For example, {(5,1):2, (5,3):0, (7,2):1} gives [5, 7].
    for (const auto& [at, count] : levels)
        if (count && (out.empty() || out.back() != at.scale))
            out.push_back(at.scale);
    return out;
}

RollupCounts& RollupCounts::operator+=(const RollupCounts& other)
{
    invitations += other.invitations;
    // A level missing here is created before it is added to.
    for (const auto& [value, count] : other.levels)
        levels[value] += count;
    timeouts += other.timeouts;
    superseded += other.superseded;
    late += other.late;
    return *this;
}

RollupCounts RollupCounts::opened()
{
    RollupCounts c;
    c.invitations = 1;
    return c;
}

RollupCounts RollupCounts::ended(const std::string& endKind, int scale, int rating)
{
    RollupCounts c;
    // A "rated" end with a rating below 1, or any other kind, adds nothing. For example,
    // ended("rated", 5, 0) is all zero.
    if (endKind == "rated" && rating >= 1)
        c.levels[{scale, rating}] = 1;
    else if (endKind == "timeout")
        c.timeouts = 1;
    else if (endKind == "superseded")
        c.superseded = 1;
    return c;
}

RollupCounts RollupCounts::lateRating()
{
    RollupCounts c;
    c.late = 1;
    return c;
}

size_t RollupKeyHash::operator()(const RollupKey& key) const
{
    const std::hash<std::string> text;
    // The day goes in the high 32 bits and the device in the low ones. The device is cast to
    // uint32_t so that a negative number cannot fill the high bits. For example, day 20261216 and
    // device 3 give (20261216 << 32) | 3.
    size_t h = std::hash<int64_t>()(int64_t(key.day) << 32 | uint32_t(key.dev));
    for (const std::string* s : {&key.staffLogin, &key.deptCode, &key.branch})
        h ^= text(*s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

void RollupBuilder::add(const RollupKey& key, const RollupNames& names, const RollupCounts& counts)
{
    // The first add of a key creates an empty entry. std::max keeps the larger name, as the
    // upsert's CASE does.
    Entry& entry = m_daily[key];
    entry.names.staffName = std::max(entry.names.staffName, names.staffName);
    entry.names.deptName = std::max(entry.names.deptName, names.deptName);
    entry.counts += counts;
}

std::unordered_map<RollupKey, RollupBuilder::Entry, RollupKeyHash> RollupBuilder::monthly() const
{
    std::unordered_map<RollupKey, Entry, RollupKeyHash> months;
    for (const auto& [key, entry] : m_daily) {
        RollupKey month = key;
        // For example, 20261216 / 100 gives 202612, so every day of a month falls under one key.
        month.day = key.day / 100;
        Entry& sum = months[month];
        sum.names.staffName = std::max(sum.names.staffName, entry.names.staffName);
        sum.names.deptName = std::max(sum.names.deptName, entry.names.deptName);
        sum.counts += entry.counts;
    }
    return months;
}

namespace {

// RollupLevelRow's counts, as the tables name them.
const char* const kCountColumns[] = {"invitations", "rated", "timeouts", "superseded", "late"};

} // namespace

std::vector<RollupLevelRow> rollupLevelRows(const RollupCounts& counts)
{
    std::vector<RollupLevelRow> rows;
    // The level-0 row appears only when one of its counts is nonzero, and levels of zero count are
    // dropped, so all-zero counts give no rows.
    if (counts.invitations || counts.timeouts || counts.superseded || counts.late)
        rows.push_back({0, 0, counts.invitations, 0, counts.timeouts, counts.superseded, counts.late});
    for (const auto& [at, count] : counts.levels)
        if (count)
            rows.push_back({at.scale, at.value, 0, count, 0, 0, 0});
    return rows;
}

void addRollupLevelRow(RollupCounts& counts, const RollupLevelRow& row)
{
    counts.invitations += row.invitations;
    // A row's rated count goes only to a level above 0.
    if (row.level > 0 && row.rated)
        counts.levels[{row.scale, row.level}] += row.rated;
    counts.timeouts += row.timeouts;
    counts.superseded += row.superseded;
    counts.late += row.late;
}

std::string rollupReportSql(RollupTable table, bool raw, RollupColumn by, const ReportFilter& filter)
{
    // The raw query reads the prompt's own local day; the tables have a day or a month column.
    const std::string period = raw ? "p.local_day" : table == RollupTable::Daily ? "day" : "month";
    const std::string prefix = raw ? "p." : "";
    std::string key;
    std::string label = "''";
    switch (by) {
    case RollupColumn::Staff:
        key = prefix + "staff_login";
        label = "max(" + prefix + "staff_name)";
        break;
    case RollupColumn::Department:
        key = prefix + "dept_code";
        label = "max(" + prefix + "dept_name)";
        break;
    case RollupColumn::Branch:
        key = prefix + "branch";
        break;
    case RollupColumn::Device:
        key = prefix + "dev";
        break;
    case RollupColumn::Day:
        key = period;
        break;
    case RollupColumn::Month:
        // From days, the month is the day divided by 100 (20261216 gives 202612). The monthly
        // table's period already is the month.
        key = table == RollupTable::Monthly && !raw ? period : period + " / 100";
        break;
    }
    std::string sql = "SELECT " + key + ", " + label;
    if (raw) {
        // A prompt's scale and level, and whether it counts as rated there, as RollupCounts::ended
        // has it.
        const std::string rated = "p.end_kind = 'rated' AND p.rating >= 1";
        // A prompt that counts as rated falls in its scale and level's group, and any other in (0,
        // 0). Its invitation is counted in that group, and addRollupLevelRow adds invitations from
        // every row. coalesce turns into 0 the NULL of a prompt that has no late ratings.
        sql += ", CASE WHEN " + rated + " THEN p.scale ELSE 0 END AS rated_scale, CASE WHEN " + rated +
               " THEN p.rating ELSE 0 END AS rated_level, count(*), sum(CASE WHEN " + rated +
               " THEN 1 ELSE 0 END)"
               ", sum(CASE WHEN p.end_kind = 'timeout' THEN 1 ELSE 0 END)"
               ", sum(CASE WHEN p.end_kind = 'superseded' THEN 1 ELSE 0 END), coalesce(sum(l.n), 0) FROM prompts p "
               "LEFT JOIN (SELECT prompt_id, count(*) AS n FROM ratings WHERE late = TRUE GROUP BY prompt_id) l "
               "ON l.prompt_id = p.id";
    } else {
        sql += ", scale, level";
        for (const char* column : kCountColumns)
            sql += std::string(", sum(") + column + ")";
        sql += table == RollupTable::Daily ? " FROM rollup_daily" : " FROM rollup_monthly";
    }
    // The range's two ends are the first two parameters, before the filter's.
    sql += " WHERE " + period + " >= ? AND " + period + " <= ?";
    sql += filterSql(prefix, filter);
    // The raw level's names are apart from the prompts' own columns, which a GROUP BY would take
    // first.
    const std::string levelColumns = raw ? "rated_scale, rated_level" : "scale, level";
    // Ordering by the key first keeps each group's level rows together.
    sql += " GROUP BY " + key + ", " + levelColumns + " ORDER BY " + key + ", " + levelColumns;
    return sql;
}

std::string filterSql(const std::string& prefix, const ReportFilter& filter)
{
    std::string sql;
    if (filter.staffLogin)
        sql += " AND " + prefix + "staff_login = ?";
    if (filter.deptCode)
        sql += " AND " + prefix + "dept_code = ?";
    if (filter.branch)
        sql += " AND " + prefix + "branch = ?";
    if (filter.dev)
        sql += " AND " + prefix + "dev = ?";
    return sql + inListSql(prefix + "branch", filter.branches.size());
}

std::string inListSql(const std::string& column, size_t values)
{
    // None gives no clause, since "IN ()" is not valid SQL.
    if (values == 0)
        return {};
    // For example, three values give " AND branch IN (?, ?, ?)".
    std::string sql = " AND " + column + " IN (?";
    for (size_t i = 1; i < values; ++i)
        sql += ", ?";
    return sql + ")";
}

namespace {

std::string rollupColumns(RollupTable table)
{
    std::string columns = table == RollupTable::Daily ? "day" : "month";
    columns += ", dev, staff_login, dept_code, branch, scale, level, staff_name, dept_name";
    for (const char* column : kCountColumns)
        columns += std::string(", ") + column;
    return columns;
}

const char* tableName(RollupTable table)
{
    return table == RollupTable::Daily ? "rollup_daily" : "rollup_monthly";
}

} // namespace

std::string rollupInsertSql(RollupTable table)
{
    std::string sql = std::string("INSERT INTO ") + tableName(table) + " (" + rollupColumns(table) + ") VALUES (?";
    // One placeholder is written with "(?" and 13 are added, making 14: nine key and name columns,
    // then five counts.
    for (int i = 2; i <= 14; ++i)
        sql += ", ?";
    return sql + ")";
}

std::string rollupUpsertSql(RollupTable table)
{
    const std::string name = tableName(table);
    const std::string period = table == RollupTable::Daily ? "day" : "month";
    // The conflict target is the row's key with its scale and level; the names are outside it.
    std::string sql = rollupInsertSql(table) + " ON CONFLICT (" + period +
                      ", dev, staff_login, dept_code, branch, scale, level) DO UPDATE SET ";
    // The larger name, as the rebuild keeps it.
    for (const char* column : {"staff_name", "dept_name"})
        sql += std::string(column) + " = CASE WHEN excluded." + column + " > " + name + "." + column +
               " THEN excluded." + column + " ELSE " + name + "." + column + " END, ";
    for (const char* column : kCountColumns)
        sql += std::string(column) + " = " + name + "." + column + " + excluded." + column +
               (column == kCountColumns[std::size(kCountColumns) - 1] ? "" : ", ");
    return sql;
}
