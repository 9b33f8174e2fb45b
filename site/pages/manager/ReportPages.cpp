/*
 * Serves the manager's report APIs: the report as JSON, the report and its rating detail as CSV or
 * XLSX downloads, and the Chart.js script the report page loads. Every report route goes through
 * readFor: readQuery turns the query string into a ReportQuery (400 on bad input), then
 * limitToBranches checks the account's branches (403) and narrows the filter to them, and only
 * then does Reports run. CSV bodies are built in memory. XLSX bodies are written to a temporary
 * file and read back. addTo registers all of it on a ManagerPages.
 */
#include "pages/manager/ReportPages.h"

#include "common/Clock.h"
#include "net/JsonReply.h"
#include "reports/ReportCsv.h"
#include "reports/ReportNames.h"
#include "reports/ReportXlsx.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using nlohmann::json;

namespace {

// One parameter of the query, percent-decoded ('+' is a space, as forms send it); nothing when the
// query does not name it.
std::optional<std::string> parameter(const std::string& query, const std::string& key)
{
    // `<=` lets an empty query, or one ending in '&', still be checked as one empty item, which
    // never matches because it has no '='. The first item with the key wins.
    size_t start = 0;
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        const size_t equals = item.find('=');
        // An item needs an '=' to match. A bare "staff" with no value gives nothing, while
        // "staff=" gives an empty string.
        if (item.substr(0, equals) == key && equals != std::string::npos) {
            std::string out;
            const std::string raw = item.substr(equals + 1);
            for (size_t i = 0; i < raw.size(); ++i) {
                unsigned value = 0;
                // Two hex digits must follow and be used up. "%41" becomes 'A', but "%4" at the
                // end or "%zz" is kept as it is. "%2B" decodes to '+', not a space, because it
                // never reaches the '+' branch.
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
    return std::nullopt;
}

// A missing rate becomes JSON null, so a page can tell it apart from a rate of 0.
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

// The attachment disposition makes the browser save the body under that name instead of showing
// it. no-store keeps the export out of any cache.
HttpReply fileReply(std::string body, const std::string& contentType, const std::string& name)
{
    HttpReply reply;
    reply.contentType = contentType;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// A spreadsheet written by write to a file of its own in the temporary folder, as the reply's body.
template <class Write> HttpReply xlsxReply(Write&& write, const std::string& name)
{
    // mkstemp fills in the XXXXXX of the buffer in place and creates the file, so the name is
    // reserved. The descriptor is closed at once because write opens the path by itself.
    std::string path = (std::filesystem::temp_directory_path() / "vantrel-export-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        return jsonReply({{"error", "无法建立导出文件"}}, 500);
    ::close(fd);
    std::string body;
    // If writing or reading throws, the temporary file is removed before the exception goes on. On
    // success it is removed after being read, so no export stays on disk.
    try {
        write(path);
        std::ifstream in(path, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (...) {
        std::filesystem::remove(path);
        throw;
    }
    std::filesystem::remove(path);
    return fileReply(std::move(body), ReportXlsx::kContentType, name);
}

} // namespace

// Only references are kept, so reports, store and clock must outlive this object and the routes it
// adds.
ReportPages::ReportPages(Reports& reports, Store& store, Clock& clock, std::string chartJsFile)
    : m_reports(reports), m_store(store), m_clock(clock), m_chartJsFile(std::move(chartJsFile))
{
}

void ReportPages::addTo(ManagerPages& manager)
{
    manager.addRoute("GET", "/admin/api/reports", AdminRole::Viewer,
                     [this](const HttpRequest& request, const ManagerUser& user) { return reportJson(request, user); });
    // Adds four routes: reports.csv, reports.xlsx, ratings.csv and ratings.xlsx. Each lambda
    // copies its own xlsx flag.
    for (const bool xlsx : {false, true}) {
        const std::string type = xlsx ? ".xlsx" : ".csv";
        manager.addRoute("GET", "/admin/api/reports" + type, AdminRole::Viewer,
                         [this, xlsx](const HttpRequest& request, const ManagerUser& user) {
                             return reportFile(request, user, xlsx);
                         });
        manager.addRoute("GET", "/admin/api/ratings" + type, AdminRole::Viewer,
                         [this, xlsx](const HttpRequest& request, const ManagerUser& user) {
                             return ratingsFile(request, user, xlsx);
                         });
    }
    // Not under /admin/api/, so per the manager's rules a request without a session is sent to the
    // login page rather than answered with 401.
    manager.addRoute("GET", "/admin/chart.js", AdminRole::Viewer,
                     [this](const HttpRequest&, const ManagerUser&) { return chartJs(); });
    // Not in the navigation bar yet: the manager's pages' own tests list its entries exactly.
    manager.addPage("/admin/reports", AdminRole::Viewer, "/admin/reports.html", "报表");
}

// Returns an empty string when the query is usable, otherwise a Chinese error text for the reply.
// A non-empty period takes precedence, and from/to are then ignored. Without one, both from and to
// must parse, so a query naming neither is refused.
std::string ReportPages::readQuery(const std::string& query, ReportQuery& out) const
{
    const std::string period = parameter(query, "period").value_or("");
    if (!period.empty()) {
        if (!m_reports.namedPeriod(period, m_clock.nowMs(), out.period))
            return "未知的期间：" + period;
    } else {
        const std::string from = parameter(query, "from").value_or("");
        const std::string to = parameter(query, "to").value_or("");
        if (!LocalDate::parse(from, out.period.from) || !LocalDate::parse(to, out.period.to))
            return "日期格式应为 YYYY-MM-DD";
        if (out.period.to < out.period.from)
            return "结束日期早于开始日期";
        // Limits the span to 3660 days. 2020-01-01 to 2030-01-01 is 3653 days and passes; one more
        // year does not.
        if (out.period.to.days() - out.period.from.days() > 3660)
            return "期间不能超过十年";
    }
    // An empty or missing "by" leaves the grouping ReportQuery starts with.
    const std::string by = parameter(query, "by").value_or("");
    if (!by.empty() && !parseReportGrouping(by, out.by))
        return "未知的分组：" + by;
    // A filter the query does not name stays empty (nullopt). One given as "staff=" is present
    // with an empty value.
    out.filter.staffLogin = parameter(query, "staff");
    out.filter.deptCode = parameter(query, "dept");
    out.filter.branch = parameter(query, "branch");
    if (const std::optional<std::string> dev = parameter(query, "dev")) {
        int32_t number = 0;
        // The whole text must be a positive int32. "", "12a", "0", "-3" and values past the int32
        // range are all refused.
        const auto [end, ec] = std::from_chars(dev->data(), dev->data() + dev->size(), number);
        if (dev->empty() || ec != std::errc() || end != dev->data() + dev->size() || number <= 0)
            return "评价器编号应为正整数";
        out.filter.dev = number;
    }
    return {};
}

// The branch filter is checked for every account. Staff and device lookups happen only for limited
// accounts. The account's branches are then copied into the filter, which stays empty for an
// account of every branch.
std::string ReportPages::limitToBranches(const ManagerUser& user, ReportQuery& query) const
{
    const ReportFilter& filter = query.filter;
    if (filter.branch && !user.reaches(*filter.branch))
        return "无权查看机构 " + *filter.branch + " 的数据";
    // A limited account learns nothing of members and devices beyond its branches, not even that
    // they exist: an unknown one is refused alike.
    if (!user.branches.empty() && filter.staffLogin) {
        const std::optional<StaffMember> member = m_store.findStaff(*filter.staffLogin);
        if (!member || !user.reaches(member->branch))
            return "无权查看员工 " + *filter.staffLogin + " 的数据";
    }
    if (!user.branches.empty() && filter.dev) {
        const std::optional<Device> device = m_store.findDevice(*filter.dev);
        if (!device || !user.reaches(device->branch))
            return "无权查看评价器 " + std::to_string(*filter.dev) + " 的数据";
    }
    query.filter.branches = user.branches;
    return {};
}

// Input errors (400) are reported before branch refusals (403). nullopt means the query has passed
// both checks and may run.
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
    // One report feeds both rows and total, and the scales list tells the page how to read each
    // row's levels.
    const Report report = m_reports.run(query);
    json rows = json::array();
    for (const ReportLine& line : report.rows)
        rows.push_back(lineJson(line, report));
    json scales = json::array();
    for (const RatingScale* scale : report.scales)
        scales.push_back({{"size", scale->size()}, {"title", scale->title()}, {"levels", scale->toJson()}});
    const ReportNames names(m_store);
    json dissatisfied = json::array();
    // The dissatisfied ratings are fetched separately from the report. Device and department names
    // are resolved through ReportNames, and times are shown in the site's calendar.
    for (const PromptRecord& p : m_reports.dissatisfied(query))
        dissatisfied.push_back({{"at", p.endedAt},
                                {"time", m_reports.calendar().timeText(p.endedAt)},
                                {"dev", p.dev},
                                {"devName", names.device(p.dev)},
                                {"staff", p.duty.login},
                                {"name", p.duty.name},
                                {"deptCode", p.duty.deptCode},
                                {"dept", names.department(p.duty.deptCode, p.duty.deptName)}});
    // "today" is taken from the clock in the same calendar as the period, not from the browser.
    return jsonReply({{"from", query.period.from.text()},
                      {"to", query.period.to.text()},
                      {"today", m_reports.calendar().dateOf(m_clock.nowMs()).text()},
                      {"by", reportGroupingName(query.by)},
                      {"timeZone", m_reports.calendar().name()},
                      {"scales", scales},
                      {"mixed", report.mixed()},
                      {"rows", rows},
                      {"total", lineJson(report.total, report)},
                      {"dissatisfied", dissatisfied}});
}

HttpReply ReportPages::reportFile(const HttpRequest& request, const ManagerUser& user, bool xlsx)
{
    ReportQuery query;
    if (std::optional<HttpReply> refused = readFor(request, user, query))
        return std::move(*refused);
    const Report report = m_reports.run(query);
    // For example, a report grouped by staff over one month is saved as "report-<grouping
    // name>-<from>-<to>.csv", with the from and to dates written as date text.
    const std::string name = std::string("report-") + reportGroupingName(query.by) + "-" + query.period.from.text() +
                             "-" + query.period.to.text();
    if (xlsx)
        return xlsxReply([&](const std::string& path) { ReportXlsx::report(report, path); }, name + ".xlsx");
    return fileReply(ReportCsv::report(report), "text/csv; charset=utf-8", name + ".csv");
}

HttpReply ReportPages::ratingsFile(const HttpRequest& request, const ManagerUser& user, bool xlsx)
{
    ReportQuery query;
    if (std::optional<HttpReply> refused = readFor(request, user, query))
        return std::move(*refused);
    // The detail export is checked after readFor and has a tighter limit than the ten years
    // readQuery allows.
    if (Reports::detailTooLong(query.period))
        return jsonReply({{"error", "评价明细一次最多导出五年，请缩短期间"}}, 400);
    const std::string name = "ratings-" + query.period.from.text() + "-" + query.period.to.text();
    if (xlsx)
        return xlsxReply([&](const std::string& path) { ReportXlsx::ratings(m_reports, query, path); }, name + ".xlsx");
    return fileReply(ReportCsv::ratings(m_reports, query), "text/csv; charset=utf-8", name + ".csv");
}

// The file is read from disk on every request. The 404 text names the path that was missing, and a
// found copy may be kept by the browser for a day.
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
