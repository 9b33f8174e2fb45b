/*
 * Serves the manager's live board: two read routes (the rows an account reaches, and today's
 * figures) and a WebSocket push of row changes. A row is built from the store's device, its stored
 * state, when its page was last seen, and whether the pages report it connected. m_sent holds the
 * last row published per device, and publish() sends only rows newer than that, each to the
 * watchers whose account reaches the row's branch. opened(), changed() and tick() touch m_watchers
 * and m_sent only under m_mutex, while store reads and session checks run outside it. Closing the
 * last watcher empties m_sent, so the next opened() publishes everything afresh.
 */
#include "pages/manager/LiveBoard.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "device/DeviceService.h"
#include "net/JsonReply.h"
#include "pages/manager/ManagerPages.h"
#include "store/Store.h"

#include <set>

using nlohmann::json;

LiveBoard::LiveBoard(Store& store, ManagerPages& manager, DevicePages& pages, Clock& clock, Reports& reports)
    : m_store(store), m_manager(manager), m_clock(clock), m_pages(pages), m_reports(reports)
{
    // The board route filters the full row list by the account's branches after building it; the
    // summary route hands the account's branch list to the report filter instead.
    manager.addRoute("GET", "/admin/api/board", AdminRole::Viewer, [this](const HttpRequest&, const ManagerUser& user) {
        return jsonReply({{"devices", rows(user)}});
    });
    manager.addRoute("GET", "/admin/api/board/today", AdminRole::Viewer,
                     [this](const HttpRequest&, const ManagerUser& user) { return jsonReply(today(user.branches)); });
}

namespace {

// Each rating counted in its own scale: a day may mix them.
json figures(const ReportLine& line)
{
    // A line with no rate (no ratings) gives a JSON null rate rather than zero, so the page can
    // tell "no ratings" from "none satisfied".
    const std::optional<double> rate = line.satisfactionRate();
    return {{"invitations", line.counts.invitations},
            {"ratings", line.counts.ratings()},
            {"satisfied", RatingScale::satisfiedOfAll(line.counts)},
            {"rate", rate ? json(*rate) : json()}};
}

} // namespace

// Resolves the named period "today" at the clock's current time, runs one report grouped by branch
// and limited to the given branches, and keys each branch's figures by the report line's key;
// "day" is the text of the period's first day.
json LiveBoard::today(const std::vector<std::string>& branches)
{
    ReportPeriod period;
    m_reports.namedPeriod("today", m_clock.nowMs(), period);
    ReportQuery query{period, ReportGrouping::Branch, {}};
    query.filter.branches = branches;
    const Report report = m_reports.run(query);
    json each = json::object();
    for (const ReportLine& line : report.rows)
        each[line.key] = figures(line);
    return {{"day", period.from.text()}, {"total", figures(report.total)}, {"branches", each}};
}

// Zero or a negative time means never and gives an empty text. Given the full text shown below,
// substr(11) keeps the hours, minutes and seconds for a time on today's local date; otherwise
// substr(5, 11) keeps the month-day, a space and hours:minutes, dropping the year and seconds.
std::string LiveBoard::shortTime(int64_t ms) const
{
    if (ms <= 0)
        return {};
    const LocalCalendar& calendar = m_manager.calendar();
    const std::string text = calendar.timeText(ms); // "2026-12-16 09:00:05"
    return calendar.dateOf(ms) == calendar.dateOf(m_clock.nowMs()) ? text.substr(11) : text.substr(5, 11);
}

// Without a duty the field is JSON null. A lastRating that the stored scale has no level for gives
// an empty name, not an error.
json LiveBoard::row(const Device& device, const DeviceState& state, bool connected, int64_t seenAt)
{
    json duty = nullptr;
    if (state.duty)
        duty = {{"name", state.duty->name},
                {"workNo", state.duty->workNo},
                {"deptName", state.duty->deptName},
                {"branch", state.duty->branch}};
    // Named in the scale it was given on.
    const RatingLevel* rating = RatingScale::stored(state.lastRatingScale).level(state.lastRating);
    return {{"dev", state.dev},
            {"name", device.name},
            {"branch", device.branch},
            {"duty", duty},
            {"paused", state.paused},
            {"screen", state.screen},
            // What the customer sees: a notice whose end has passed is shown to nobody.
            {"notice", state.noticeAt(m_clock.nowMs())},
            {"waiting", state.promptId != 0},
            {"deadline", state.deadline},
            {"lastRating", state.lastRating},
            {"lastRatingName", rating ? rating->name : ""},
            {"lastRatingAt", state.lastRatingAt},
            {"lastRatingTime", shortTime(state.lastRatingAt)},
            {"connected", connected},
            // Not connected since: its page was last seen then (never: nothing).
            {"seenAt", connected ? 0 : seenAt},
            {"seenTime", connected ? "" : shortTime(seenAt)},
            {"updatedAt", state.updatedAt}};
}

// States and last-seen times are loaded once into maps keyed by device number, so each device
// costs a lookup. A device with no stored state still gets a row, from a default DeviceState
// carrying only its number; one never seen gets seenAt 0.
json LiveBoard::rows()
{
    const std::vector<Device> devices = m_store.listDevices();
    std::map<int32_t, DeviceState> states;
    for (DeviceState& state : m_store.deviceStates())
        states[state.dev] = std::move(state);
    std::map<int32_t, int64_t> seen;
    for (const auto& [dev, at] : m_store.pagesSeen())
        seen[dev] = at;
    json list = json::array();
    for (const Device& device : devices) {
        DeviceState state;
        state.dev = device.dev;
        if (const auto it = states.find(device.dev); it != states.end())
            state = it->second;
        const auto seenAt = seen.find(device.dev);
        list.push_back(
            row(device, state, m_pages.knownConnected(device.dev), seenAt == seen.end() ? 0 : seenAt->second));
    }
    return list;
}

// Builds every row, then keeps those whose branch the account reaches; with no branches on the
// account, reaches() keeps them all.
json LiveBoard::rows(const ManagerUser& user)
{
    json list = json::array();
    for (json& r : rows())
        if (user.reaches(r["branch"].get<std::string>()))
            list.push_back(std::move(r));
    return list;
}

void LiveBoard::sendTo(const std::string& branch, const std::string& text)
{
    for (auto& [id, watcher] : m_watchers)
        if (watcher.user.reaches(branch))
            watcher.peer->send(text);
}

// The fresh row goes to every watcher reaching its new branch. A watcher that does not reach it
// but did reach the branch of the previous row gets a removal instead, and watchers reaching
// neither hear nothing. The replace handler substitutes invalid UTF-8 instead of making dump()
// throw.
void LiveBoard::sendChange(const json& sent, const json& fresh)
{
    const std::string text =
        json{{"type", "device"}, {"device", fresh}}.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string branch = fresh["branch"].get<std::string>();
    const std::string removed = json{{"type", "removed"}, {"dev", fresh["dev"]}}.dump();
    for (auto& [id, watcher] : m_watchers) {
        if (watcher.user.reaches(branch))
            watcher.peer->send(text);
        else if (!sent.is_null() && watcher.user.reaches(sent["branch"].get<std::string>()))
            watcher.peer->send(removed); // moved out of the watcher's branches
    }
}

// A row identical to the one sent, or with an older updatedAt, is skipped. For example, with 1000
// sent and a fresh row at 900 read before that change landed, nothing goes out. A different row
// with the same updatedAt (say its connection flag changed) is still sent. With complete set,
// fresh must hold every device, since any device it lacks is announced as removed.
void LiveBoard::publish(const std::vector<json>& fresh, bool complete)
{
    std::set<int32_t> seen;
    for (const json& r : fresh) {
        const auto dev = r["dev"].get<int32_t>();
        seen.insert(dev);
        const auto sent = m_sent.find(dev);
        if (sent != m_sent.end()) {
            // A state read before a newer one was sent must not take its place.
            if (sent->second == r || r["updatedAt"].get<int64_t>() < sent->second["updatedAt"].get<int64_t>())
                continue;
        }
        sendChange(sent != m_sent.end() ? sent->second : json(), r);
        m_sent[dev] = r;
    }
    if (!complete)
        return;
    // Erasing while iterating: erase() returns the next element, so the iterator is advanced only
    // for kept entries.
    for (auto it = m_sent.begin(); it != m_sent.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        sendTo(it->second["branch"].get<std::string>(), json{{"type", "removed"}, {"dev", it->first}}.dump());
        it = m_sent.erase(it);
    }
}

// The Origin header is required here, although sameOrigin() accepts its absence, so a request
// without one is refused.
void LiveBoard::opened(const std::shared_ptr<WebSocketPeer>& peer, const HttpRequest& request)
{
    // Browsers always name the page's origin on a WebSocket; another site's page may not open
    // the board with the manager's cookie.
    const std::optional<AdminSession> session = request.header("origin").empty() || !ManagerPages::sameOrigin(request)
                                                    ? std::nullopt
                                                    : m_manager.authenticate(request);
    if (!session) {
        SiteLog::warn("admin_board_refused", {{"peer", request.peer}});
        // Close code 1008 is the WebSocket policy-violation code; the page reads it as a need to
        // log in.
        peer->close(1008, "login required");
        return;
    }
    // The CSRF token is left empty because the board accepts no changes over the socket.
    const ManagerUser user{session->name, session->role, {}, session->branches};
    // The store is read before taking the lock, so other pushes are not held up by it.
    const json fresh = rows();
    std::lock_guard lock(m_mutex);
    // The others hear of what is newer; this one gets all of it at once.
    publish(std::vector<json>(fresh.begin(), fresh.end()), true);
    // The cookie is kept so tick() can re-authenticate this watcher later without a request of its
    // own.
    m_watchers[peer->id()] = Watcher{peer, request.header("cookie"), Steady::now(), user};
    json all = json::array();
    for (const auto& [dev, r] : m_sent)
        if (user.reaches(r["branch"].get<std::string>()))
            all.push_back(r);
    peer->send(json{{"type", "board"}, {"devices", all}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

void LiveBoard::received(const std::shared_ptr<WebSocketPeer>&, const std::string&)
{
    // The board only listens; what a watcher sends keeps its connection alive and nothing more.
}

// With no watchers left, m_sent is emptied: changed() then ignores every device, and the next
// opened() republishes all of them.
void LiveBoard::closed(const std::shared_ptr<WebSocketPeer>& peer)
{
    std::lock_guard lock(m_mutex);
    m_watchers.erase(peer->id());
    if (m_watchers.empty())
        m_sent.clear();
}

// Only devices already in m_sent are pushed. Their name and branch come from the row sent, since
// the state carries neither; a device not yet on the board arrives with the next tick's complete
// publish.
void LiveBoard::changed(const DeviceState& state)
{
    std::lock_guard lock(m_mutex);
    if (m_watchers.empty())
        return;
    // Only devices on the board: the name is the one it has (a new device comes with the tick).
    const auto sent = m_sent.find(state.dev);
    if (sent == m_sent.end())
        return;
    const Device device{state.dev, sent->second["name"].get<std::string>(), sent->second["branch"].get<std::string>(),
                        0};
    const bool connected = m_pages.knownConnected(state.dev);
    // When it was last seen changes at the tick; the change of state keeps what the board has.
    publish({row(device, state, connected, sent->second["seenAt"].get<int64_t>())}, false);
}

// Watchers due for a session check are copied out under the lock, then authenticated without it,
// because authenticate() goes to the store. A session that is gone, or whose branches no longer
// match those the board was opened with, closes the socket. The board is then rebuilt and
// published as complete, which picks up presence changes and edits made elsewhere.
void LiveBoard::tick()
{
    std::vector<Watcher> recheck;
    {
        std::lock_guard lock(m_mutex);
        if (m_watchers.empty())
            return;
        const Steady::time_point now = Steady::now();
        for (auto& [id, watcher] : m_watchers) {
            if (now - watcher.checkedAt >= kSessionCheck) {
                watcher.checkedAt = now;
                recheck.push_back(watcher);
            }
        }
    }
    for (const Watcher& watcher : recheck) {
        HttpRequest request;
        request.headers["cookie"] = watcher.cookie;
        // The rebuilt request carries only the cookie, which is all authenticate() reads. Like any
        // authentication, it counts as use of the session.
        const std::optional<AdminSession> session = m_manager.authenticate(request);
        if (!session || session->branches != watcher.user.branches)
            watcher.peer->close(1008, "login required");
    }
    const json fresh = rows();
    std::lock_guard lock(m_mutex);
    if (!m_watchers.empty())
        publish(std::vector<json>(fresh.begin(), fresh.end()), true);
}

size_t LiveBoard::watchers()
{
    std::lock_guard lock(m_mutex);
    return m_watchers.size();
}
