/*
 * Builds the cells of the exported tables that the CSV and .xlsx writers share. A report's heading
 * and each of its rows follow one column order: the group key, the name, the invitations, one
 * column per level of each scale, then timeouts, superseded, late ratings and the two rates. The
 * report's rows end with the total. The ratings table has 15 columns, and ratingHeadings and
 * ratingRow list them in the same order, so a change to one must be made to the other.
 */
#include "reports/ReportTable.h"

namespace {

const char* groupHeading(ReportGrouping by)
{
    switch (by) {
    case ReportGrouping::Staff:
        return "员工";
    case ReportGrouping::Department:
        return "部门";
    case ReportGrouping::Branch:
        return "机构";
    case ReportGrouping::Device:
        return "评价器";
    case ReportGrouping::Day:
        return "日期";
    case ReportGrouping::Week:
        return "周（周一）";
    case ReportGrouping::Month:
        return "月份";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

TableCell keyCell(ReportGrouping by, const std::string& key)
{
    switch (by) {
    case ReportGrouping::Day:
    case ReportGrouping::Week:
        // Day and week keys are the date texts that Reports makes, written as date cells.
        return TableCell::date(key);
    case ReportGrouping::Device:
        // The device key is its number as text; atoi gives 0 for a key that is not a number.
        return TableCell::integer(std::atoi(key.c_str()));
    default:
        return TableCell::of(key);
    }
}

TableRow lineCells(const Report& report, const ReportLine& line, TableCell key)
{
    const RollupCounts& c = line.counts;
    TableRow cells = {std::move(key), TableCell::of(line.label), TableCell::integer(c.invitations)};
    // Report::perLevel gives the counts in the order of report.scales, the same order in which
    // reportHeadings names the levels.
    for (const int64_t count : report.perLevel(c))
        cells.push_back(TableCell::integer(count));
    cells.insert(cells.end(),
                 {TableCell::integer(c.timeouts), TableCell::integer(c.superseded), TableCell::integer(c.late),
                  TableCell::percent(line.satisfactionRate()), TableCell::percent(line.responseRate())});
    return cells;
}

} // namespace

TableRow ReportTable::reportHeadings(const Report& report)
{
    // For day and week groupings the heading cell is of the same kind as the cells below it.
    const TableCell key = report.query.by == ReportGrouping::Day || report.query.by == ReportGrouping::Week
                              ? TableCell::date(groupHeading(report.query.by))
                              : TableCell::of(groupHeading(report.query.by));
    TableRow heading = {key, TableCell::of("名称"), TableCell::of("邀请数")};
    // A report over more than one scale names each level with its scale.
    for (const RatingScale* scale : report.scales)
        for (const RatingLevel& level : scale->levels())
            heading.push_back(TableCell::of(report.mixed() ? scale->levelHeading(level) : level.name));
    for (const char* text : {"超时", "被取代", "逾时评价", "满意率", "参评率"})
        heading.push_back(TableCell::of(text));
    return heading;
}

std::vector<TableRow> ReportTable::reportRows(const Report& report)
{
    std::vector<TableRow> rows;
    for (const ReportLine& line : report.rows)
        rows.push_back(lineCells(report, line, keyCell(report.query.by, line.key)));
    // The total row's key cell is text, whatever the grouping.
    rows.push_back(lineCells(report, report.total, TableCell::of("合计")));
    return rows;
}

TableRow ReportTable::ratingHeadings()
{
    TableRow heading = {TableCell::time("时间")};
    for (const char* text : {"评价编号", "提示编号", "评价器", "评价器名称", "评价", "评价结果", "逾时", "账号", "工号",
                             "姓名", "部门代码", "部门", "机构", "机构名称"})
        heading.push_back(TableCell::of(text));
    return heading;
}

TableRow ReportTable::ratingRow(const StoredRating& r, const LocalCalendar& calendar, const ReportNames& names)
{
    // level is null when the stored rating is no level of its scale; the level-name column is then
    // left empty.
    const RatingLevel* level = RatingScale::stored(r.row.scale).level(r.row.rating);
    return {TableCell::time(calendar.timeText(r.row.at)),
            TableCell::of(r.row.ratingId),
            TableCell::integer(r.row.promptId),
            TableCell::integer(r.row.dev),
            TableCell::of(names.device(r.row.dev)),
            TableCell::integer(r.row.rating),
            TableCell::of(level ? level->name : ""),
            TableCell::of(r.row.late ? "是" : "否"),
            TableCell::of(r.duty.login),
            TableCell::of(r.duty.workNo),
            TableCell::of(r.duty.name),
            TableCell::of(r.duty.deptCode),
            TableCell::of(names.department(r.duty.deptCode, r.duty.deptName)),
            TableCell::of(r.duty.branch),
            TableCell::of(names.branch(r.duty.branch))};
}
