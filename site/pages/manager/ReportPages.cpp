#include "pages/manager/ReportPages.h"

#include "common/Clock.h"
#include "net/JsonReply.h"
#include "reports/ReportCsv.h"

#include <charconv>
#include <fstream>
#include <iterator>

using nlohmann::json;

namespace {

// One parameter of the query, percent-decoded ('+' is a space, as forms send it).
std::string parameter(const std::string& query, const std::string& key)
{
    size_t start = 0;
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        const size_t equals = item.find('=');
        if (item.substr(0, equals) == key && equals != std::string::npos) {
            std::string out;
            const std::string raw = item.substr(equals + 1);
            for (size_t i = 0; i < raw.size(); ++i) {
                unsigned value = 0;
                if (raw[i] == '%' && i + 2 < raw.size() &&
                    std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16).ptr == raw.data() + i + 3) {
                    out += char(value);
                    i += 2;
                } else {
                    out += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return out;
        }
        start = end + 1;
    }
    return {};
}

json rateJson(const std::optional<double>& rate)
{
    return rate ? json(*rate) : json();
}

// levels: the counted ratings of each level of each of the report's scales, in their order.
json lineJson(const ReportLine& line, const Report& report)
{
    const RollupCounts& c = line.counts;
    return {{"key", line.key},
            {"label", line.label},
            {"invitations", c.invitations},
            {"levels", report.perLevel(c)},
            {"ratings", c.ratings()},
            {"timeouts", c.timeouts},
            {"superseded", c.superseded},
            {"late", c.late},
            {"satisfaction", rateJson(line.satisfactionRate())},
            {"response", rateJson(line.responseRate())}};
}

HttpReply csvReply(std::string body, const std::string& name)
{
    HttpReply reply;
    reply.contentType = "text/csv; charset=utf-8";
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

} // namespace

ReportPages::ReportPages(Reports& reports, Store& store, Clock& clock, std::string chartJsFile)
    : m_reports(reports), m_store(store), m_clock(clock), m_chartJsFile(std::move(chartJsFile))
{
}

void ReportPages::addTo(ManagerPages& manager)
{
    manager.addRoute("GET", "/admin/api/reports", AdminRole::Viewer,
                     [this](const HttpRequest& request, const ManagerUser& user) { return reportJson(request, user); });
    manager.addRoute("GET", "/admin/api/reports.csv", AdminRole::Viewer,
                     [this](const HttpRequest& request, const ManagerUser& user) { return reportCsv(request, user); });
    manager.addRoute("GET", "/admin/api/ratings.csv", AdminRole::Viewer,
                     [this](const HttpRequest& request, const ManagerUser& user) { return ratingsCsv(request, user); });
    manager.addRoute("GET", "/admin/chart.js", AdminRole::Viewer,
                     [this](const HttpRequest&, const ManagerUser&) { return chartJs(); });
    // Not in the navigation bar yet: the manager's pages' own tests list its entries exactly.
    manager.addPage("/admin/reports", AdminRole::Viewer, "/admin/reports.html", "报表");
}

std::string ReportPages::readQuery(const std::string& query, ReportQuery& out) const
{
    const std::string period = parameter(query, "period");
    if (!period.empty()) {
        if (!m_reports.namedPeriod(period, m_clock.nowMs(), out.period))
            return "未知的期间：" + period;
    } else {
        const std::string from = parameter(query, "from");
        const std::string to = parameter(query, "to");
        if (!LocalDate::parse(from, out.period.from) || !LocalDate::parse(to, out.period.to))
            return "日期格式应为 YYYY-MM-DD";
        if (out.period.to < out.period.from)
            return "结束日期早于开始日期";
        if (out.period.to.days() - out.period.from.days() > 3660)
            return "期间不能超过十年";
    }
    const std::string by = parameter(query, "by");
    if (!by.empty() && !parseReportGrouping(by, out.by))
        return "未知的分组：" + by;
    out.filter.staffLogin = parameter(query, "staff");
    out.filter.deptCode = parameter(query, "dept");
    out.filter.branch = parameter(query, "branch");
    if (const std::string dev = parameter(query, "dev"); !dev.empty()) {
        const auto [end, ec] = std::from_chars(dev.data(), dev.data() + dev.size(), out.filter.dev);
        if (ec != std::errc() || end != dev.data() + dev.size() || out.filter.dev <= 0)
            return "评价器编号应为正整数";
    }
    return {};
}

std::string ReportPages::limitToBranches(const ManagerUser& user, ReportQuery& query)
{
    if (!query.filter.branch.empty() && !user.reaches(query.filter.branch))
        return "无权查看机构 " + query.filter.branch + " 的数据";
    query.filter.branches = user.branches;
    return {};
}

std::optional<HttpReply> ReportPages::readFor(const HttpRequest& request, const ManagerUser& user,
                                              ReportQuery& query) const
{
    if (const std::string error = readQuery(request.query, query); !error.empty())
        return jsonReply({{"error", error}}, 400);
    if (const std::string error = limitToBranches(user, query); !error.empty())
        return jsonReply({{"error", error}}, 403);
    return std::nullopt;
}

HttpReply ReportPages::reportJson(const HttpRequest& request, const ManagerUser& user)
{
    ReportQuery query;
    if (std::optional<HttpReply> refused = readFor(request, user, query))
        return std::move(*refused);
    const Report report = m_reports.run(query);
    json rows = json::array();
    for (const ReportLine& line : report.rows)
        rows.push_back(lineJson(line, report));
    json scales = json::array();
    for (const RatingScale* scale : report.scales)
        scales.push_back({{"size", scale->size()}, {"title", scale->title()}, {"levels", scale->toJson()}});
    json dissatisfied = json::array();
    for (const PromptRecord& p : m_reports.dissatisfied(query))
        dissatisfied.push_back({{"at", p.endedAt},
                                {"time", m_reports.calendar().timeText(p.endedAt)},
                                {"dev", p.dev},
                                {"staff", p.duty.login},
                                {"name", p.duty.name},
                                {"dept", p.duty.deptName}});
    return jsonReply({{"from", query.period.from.text()},
                      {"to", query.period.to.text()},
                      {"by", reportGroupingName(query.by)},
                      {"timeZone", m_reports.calendar().name()},
                      {"scales", scales},
                      {"mixed", report.mixed()},
                      {"rows", rows},
                      {"total", lineJson(report.total, report)},
                      {"dissatisfied", dissatisfied}});
}

HttpReply ReportPages::reportCsv(const HttpRequest& request, const ManagerUser& user)
{
    ReportQuery query;
    if (std::optional<HttpReply> refused = readFor(request, user, query))
        return std::move(*refused);
    return csvReply(ReportCsv::report(m_reports.run(query)), std::string("report-") + reportGroupingName(query.by) +
                                                                 "-" + query.period.from.text() + "-" +
                                                                 query.period.to.text() + ".csv");
}

HttpReply ReportPages::ratingsCsv(const HttpRequest& request, const ManagerUser& user)
{
    ReportQuery query;
    if (std::optional<HttpReply> refused = readFor(request, user, query))
        return std::move(*refused);
    const LocalCalendar& calendar = m_reports.calendar();
    const auto ratings = m_store.ratings(calendar.startOf(query.period.from),
                                         calendar.startOf(query.period.to.plusDays(1)), query.filter.branches);
    return csvReply(ReportCsv::ratings(ratings, calendar),
                    "ratings-" + query.period.from.text() + "-" + query.period.to.text() + ".csv");
}

HttpReply ReportPages::chartJs() const
{
    std::ifstream in(m_chartJsFile, std::ios::binary);
    if (!in)
        return HttpReply::text(404, "Chart.js is not installed (" + m_chartJsFile + "; package libjs-chart.js)");
    HttpReply reply;
    reply.contentType = "text/javascript; charset=utf-8";
    reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    reply.headers.emplace_back("Cache-Control", "private, max-age=86400");
    return reply;
}
