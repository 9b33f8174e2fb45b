#pragma once

#include "device/DevicePages.h"
#include "device/DeviceWatcher.h"
#include "net/WebSocket.h"
#include "pages/manager/ManagerPages.h"
#include "reports/Reports.h"
#include "scale/RatingScale.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class Store;
struct Device;

// The live board of the manager's pages: every registered device with who is on duty, what its
// evaluator shows, its last rating and whether its page is connected, pushed to the board's
// WebSockets (/admin/ws) as things happen.
//
// A WebSocket rather than Server-Sent Events: the site's HTTP core answers whole replies only,
// while its WebSocket sessions already bring what a long-lived push needs (a bounded queue per
// slow reader, pings and an idle time-out, one strand per peer).
//
// It watches the evaluator pages (WatchedPages): every change of a device they are shown reaches
// changed(). Presence (a page connecting, going silent), which it reads from the pages, and
// changes made by another instance or the command line reach it by tick(), which compares the
// board with the store once a second.
//
// A branch-limited account's board holds the devices of its branches only: each watcher is sent
// the rows it may see, and a device that leaves its branches is removed from its board.
class Clock;

class LiveBoard : public WebSocketHandler, public DeviceWatcher
{
public:
    // A watcher's session is checked again this often: a logout, a disabled account or a change
    // of its role or branches closes the board within this time. An open board counts as use of its session.
    static constexpr std::chrono::seconds kSessionCheck{30};

    // pages: whether a device has a page connected; clock: when a notice shown has ended;
    // reports: today's figures of the summary.
    LiveBoard(Store& store, ManagerPages& manager, DevicePages& pages, Clock& clock, Reports& reports);

    // --- WebSocketHandler
    void opened(const std::shared_ptr<WebSocketPeer>& peer, const HttpRequest& request) override;
    void received(const std::shared_ptr<WebSocketPeer>& peer, const std::string& text) override;
    void closed(const std::shared_ptr<WebSocketPeer>& peer) override;

    // --- DeviceWatcher
    void changed(const DeviceState& state) override;

    // Once a second, from the server's sweep.
    void tick();
    // The boards open at this instance.
    size_t watchers();
    // Every registered device's row, as the board shows it.
    nlohmann::json rows();
    // Those of the account's branches.
    nlohmann::json rows(const ManagerUser& user);
    // Today's invitations, ratings and satisfaction rate in the site's calendar, of those branches
    // (empty: every branch) together and of each: the summary bar's figures.
    nlohmann::json today(const std::vector<std::string>& branches);

private:
    using Steady = std::chrono::steady_clock;
    struct Watcher
    {
        std::shared_ptr<WebSocketPeer> peer;
        std::string cookie;
        Steady::time_point checkedAt;
        ManagerUser user; // whose branches it sees
    };

    // seenAt: when its page was last seen connected (0: never).
    nlohmann::json row(const Device& device, const DeviceState& state, bool connected, int64_t seenAt);
    // A time of the site's zone as the board shows it: the time alone today, with the date before.
    std::string shortTime(int64_t ms) const;
    // Takes the rows that are newer than those sent and sends them to every watcher; with
    // complete, devices missing from rows are gone from the board. Called with m_mutex held.
    void publish(const std::vector<nlohmann::json>& fresh, bool complete);
    // To every watcher that reaches the branch.
    void sendTo(const std::string& branch, const std::string& text);
    // A change of the device's row; sent is its row as the watchers have it (null: none).
    void sendChange(const nlohmann::json& sent, const nlohmann::json& fresh);

    Store& m_store;
    ManagerPages& m_manager;
    Clock& m_clock;
    DevicePages& m_pages;
    Reports& m_reports;

    std::mutex m_mutex;
    std::map<uint64_t, Watcher> m_watchers;
    std::map<int32_t, nlohmann::json> m_sent; // what the watchers have, per device
};
