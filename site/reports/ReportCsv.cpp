#include "reports/ReportCsv.h"

#include "common/CsvWriter.h"

#include <cstdio>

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
    return "";
}

} // namespace

std::string ReportCsv::percent(const std::optional<double>& rate)
{
    if (!rate)
        return {};
    char text[16];
    std::snprintf(text, sizeof text, "%.2f%%", *rate * 100.0);
    return text;
}

std::string ReportCsv::report(const Report& report)
{
    CsvWriter csv;
    std::vector<std::string> heading = {groupHeading(report.query.by), "名称", "邀请数"};
    for (const RatingScale* scale : report.scales)
        for (const RatingLevel& level : scale->levels())
            heading.push_back(report.mixed() ? scale->levelHeading(level) : level.name);
    heading.insert(heading.end(), {"超时", "被取代", "逾时评价", "满意率", "参评率"});
    csv.row(heading);
    auto line = [&](const ReportLine& l, const std::string& key) {
        const RollupCounts& c = l.counts;
        std::vector<std::string> cells = {key, l.label, std::to_string(c.invitations)};
        for (const int64_t count : report.perLevel(c))
            cells.push_back(std::to_string(count));
        cells.insert(cells.end(), {std::to_string(c.timeouts), std::to_string(c.superseded), std::to_string(c.late),
                                   percent(l.satisfactionRate()), percent(l.responseRate())});
        csv.row(cells);
    };
    for (const ReportLine& l : report.rows)
        line(l, l.key);
    line(report.total, "合计");
    return csv.text();
}

std::string ReportCsv::ratings(const std::vector<StoredRating>& ratings, const LocalCalendar& calendar)
{
    CsvWriter csv;
    csv.row({"时间", "评价编号", "提示编号", "评价器", "评价", "评价结果", "逾时", "账号", "工号", "姓名", "部门代码",
             "部门", "机构"});
    for (const StoredRating& r : ratings) {
        const RatingLevel* level = RatingScale::stored(r.row.scale).level(r.row.rating);
        csv.row({calendar.timeText(r.row.at), r.row.ratingId, std::to_string(r.row.promptId), std::to_string(r.row.dev),
                 std::to_string(r.row.rating), level ? level->name : "", r.row.late ? "是" : "否", r.duty.login,
                 r.duty.workNo, r.duty.name, r.duty.deptCode, r.duty.deptName, r.duty.branch});
    }
    return csv.text();
}
