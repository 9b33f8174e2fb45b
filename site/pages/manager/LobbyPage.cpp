/*
 * Answers the public lobby routes, with no login: the page, its two assets, and a JSON API at
 * /lobby/api/CODE giving a branch's satisfaction for today and this month, in total and per
 * counter. A branch that does not exist, or whose lobby is off, gets the same 404 as a malformed
 * path, so the reply does not tell which it is. Figures come from two report runs grouped by
 * device, joined with the branch's devices and, when names are on, with who is on duty. Every
 * reply carries the manager pages' security headers.
 */
#include "pages/manager/LobbyPage.h"

#include "common/Clock.h"
#include "net/HttpRoutes.h"
#include "net/JsonReply.h"
#include "pages/manager/ManagerPages.h"
#include "reports/Reports.h"
#include "store/Store.h"

#include <map>

using nlohmann::json;

namespace {

constexpr const char* kNotFoundText = "此页面未开放";

// The API answers in JSON and the page in plain text, with the same message.
HttpReply notFound(bool api)
{
    return api ? jsonReply({{"error", kNotFoundText}}, 404) : HttpReply::text(404, kNotFoundText);
}

// A rate only above the threshold: fewer ratings show as nothing. Each rating counts in its own
// scale.
json rateOf(const ReportLine& line, int64_t minimum)
{
    const std::optional<double> rate = line.satisfactionRate();
    const int64_t ratings = line.counts.ratings();
    return {{"ratings", ratings}, {"rate", rate && ratings >= minimum ? json(*rate) : json()}};
}

} // namespace

LobbyPage::LobbyPage(Store& store, Reports& reports, Clock& clock) : m_store(store), m_reports(reports), m_clock(clock)
{
}

bool LobbyPage::isPath(const std::string& path)
{
    return HttpRoutes::isUnder(path, kPrefix);
}

HttpReply LobbyPage::handle(const HttpRequest& request)
{
    HttpReply reply;
    // The code is what follows the prefix: "/lobby/api/B01" and "/lobby/B01" both give "B01". A
    // code containing '/' or an empty one is never looked up, so deeper paths fall into not found.
    const bool api = request.path.rfind(kApiPrefix, 0) == 0;
    const std::string code = request.path.substr(api ? std::strlen(kApiPrefix) : std::strlen(kPrefix) + 1);
    const std::optional<BranchLobby> lobby =
        code.empty() || code.find('/') != std::string::npos ? std::nullopt : m_store.branchLobby(code);
    // The method is checked first. The two assets are served before the lobby lookup, so they load
    // whatever branch the page is for.
    if (request.method != "GET" && request.method != "HEAD")
        reply = HttpReply::text(405, "Method Not Allowed");
    else if (request.path == std::string(kPrefix) + "/lobby.js" || request.path == std::string(kPrefix) + "/lobby.css")
        reply = ManagerPages::webFile(request.path);
    else if (!lobby || !lobby->lobby)
        reply = notFound(api);
    else
        reply = api ? figures(code) : ManagerPages::webFile("/lobby/index.html");
    ManagerPages::secure(reply);
    return reply;
}

// Precondition: handle() has just found the branch with its lobby open, so the dereference relies
// on that check.
HttpReply LobbyPage::figures(const std::string& code)
{
    const BranchLobby lobby = *m_store.branchLobby(code);
    const int64_t now = m_clock.nowMs();
    json periods = json::object();
    std::map<int32_t, json> counters;
    // The report's named periods, and the keys the page reads them by.
    const std::pair<const char*, const char*> kPeriods[] = {{"today", "today"}, {"this-month", "month"}};
    for (const auto& [name, key] : kPeriods) {
        ReportPeriod period;
        m_reports.namedPeriod(name, now, period);
        ReportQuery query{period, ReportGrouping::Device, {}};
        query.filter.branch = code;
        const Report report = m_reports.run(query);
        periods[key] = rateOf(report.total, kMinRatings);
        for (const ReportLine& line : report.rows)
            counters[std::stoi(line.key)][key] = rateOf(line, kMinRatings);
    }
    std::map<int32_t, DeviceState> states;
    // States are read only when staff names are shown, since nothing else here uses them.
    if (lobby.names)
        for (DeviceState& state : m_store.deviceStates())
            states[state.dev] = std::move(state);
    json list = json::array();
    for (const Device& device : m_store.listDevices()) {
        // Only devices registered to this branch are listed.
        if (device.branch != code)
            continue;
        json counter = {{"dev", device.dev}, {"name", device.name}};
        const json& counts = counters[device.dev];
        bool enough = false;
        for (const auto& [name, key] : kPeriods) {
            // A period with no line for the device counts as zero ratings and no rate. A counter
            // appears only if at least one of its periods reached the minimum, so a counter with
            // too few ratings in both is left out.
            counter[key] = counts.contains(key) ? counts[key] : json{{"ratings", 0}, {"rate", nullptr}};
            enough = enough || !counter[key]["rate"].is_null();
        }
        if (!enough)
            continue;
        if (lobby.names) {
            const auto state = states.find(device.dev);
            // Empty when the device has no stored state or nobody is on duty.
            counter["staff"] = state != states.end() && state->second.duty ? state->second.duty->name : "";
        }
        list.push_back(std::move(counter));
    }
    return jsonReply({{"branch", {{"code", lobby.branch.code}, {"name", lobby.branch.name}}},
                      {"today", periods["today"]},
                      {"month", periods["month"]},
                      {"counters", list},
                      {"minRatings", kMinRatings},
                      {"refreshSeconds", kRefreshSeconds},
                      {"names", lobby.names}});
}
