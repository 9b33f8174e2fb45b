#pragma once

#include "device/DevicePages.h"
#include "net/WebSocket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class Clock;
class DeviceService;
class SpeechCache;
class Store;

// The evaluator pages' WebSockets: who is paired with which device, what each is shown, the
// ratings they send, and whether a device has a page connected at all.
class EvaluatorHub : public WebSocketHandler, public DevicePages
{
public:
    // A page must say hello (with its token) this soon after connecting.
    static constexpr std::chrono::milliseconds kHelloTimeout{10000};
    // A page counts as connected while its last message is younger than this many heartbeats.
    static constexpr int kHeartbeatsMissed = 3;
    // Welcome and thanks are shown this long before the staff card comes back.
    static constexpr int64_t kTransientMs = 5000;
    // Instances sharing a database renew their pages' presence every second (tick); a renewal
    // counts for this long, so the pages of an instance that died stop counting within it.
    static constexpr int64_t kPresenceLeaseMs = 3000;
    // The only instance notes when its pages were last seen (the board's "since when") as a page
    // comes and as it goes, and this often while it stays; shared instances note it with each
    // renewal.
    static constexpr std::chrono::seconds kSeenNoteEvery{20};

    // pagesPerToken: the connections one page token holds at once; a newer one closes the oldest,
    // so that a tablet that reloads is never shut out by its own earlier connection.
    EvaluatorHub(Store& store, DeviceService& devices, SpeechCache& speech, Clock& clock, std::string version,
                 std::chrono::milliseconds heartbeat, int pagesPerToken);

    // Pages whose connection is not TLS may say hello with their token (demos and tests).
    void allowPlainPages(bool allow) { m_allowPlainPages = allow; }
    // Where the messages that go to the database (hello, rate) are handled: off the pages' own
    // threads, so that every page's heartbeat is answered while the database keeps them waiting.
    // false: the queue is full, and the page is told to try again. Unset: where they arrive.
    using StoreWork = std::function<bool(std::function<void()>)>;
    void setStoreWork(StoreWork work) { m_storeWork = std::move(work); }

    // --- WebSocketHandler
    void opened(const std::shared_ptr<WebSocketPeer>& peer, const HttpRequest& request) override;
    void received(const std::shared_ptr<WebSocketPeer>& peer, const std::string& text) override;
    void closed(const std::shared_ptr<WebSocketPeer>& peer) override;

    // --- DevicePages
    bool connected(int32_t dev) override;
    bool knownConnected(int32_t dev) override;
    void show(const DeviceState& state, const std::vector<std::string>& speech) override;

    // Every page of the device is told it is no longer paired, and closed.
    void unpair(int32_t dev, const std::string& reason);
    // Once a second: pages that never said hello are closed; when the devices or tokens were
    // changed by someone else (a revoke from the command line), every page's token is checked
    // again.
    void tick();

    // The pages connected to this instance: all of them, and those paired with a device.
    struct Count
    {
        size_t open = 0;
        size_t paired = 0;
    };
    Count pageCount();

    nlohmann::json screenMessage(const DeviceState& state) const;
    // The pages as the hub holds them, its instance's name and the devices present anywhere.
    nlohmann::json stateJson();

    // --- several instances on one database
    // From now on (before serving) presence is kept in the store under this instance's name and
    // every device change is published for the pages at the other instances.
    void shareAs(std::string instance);
    // A device change another instance published, for the pages here.
    void heard(const std::string& event);
    // Events may have been missed: every page here is sent its device's state as stored.
    void resync();
    // A clean stop: the other instances stop counting this one's pages at once.
    void leave();

private:
    using Steady = std::chrono::steady_clock;
    struct Page
    {
        std::shared_ptr<WebSocketPeer> peer;
        std::optional<int32_t> dev; // set once the token was accepted
        std::string tokenHash;
        std::string address;
        bool tls = false;
        Steady::time_point openedAt;
        Steady::time_point lastSeen;
        int64_t shownAt = 0; // the newest state sent, so that an older one never follows it
        // Until its hello is answered a paired page is sent nothing; a change meanwhile waits here.
        bool greeted = false;
        std::optional<DeviceState> held;
    };
    using Says = std::vector<std::pair<std::string, std::string>>; // speech id, text

    // Runs the work where setStoreWork says; a database that is away or a full queue gets
    // `unavailable` instead.
    void withStore(std::function<void()> work, std::function<void()> unavailable);
    void hello(const std::shared_ptr<WebSocketPeer>& peer, const nlohmann::json& message);
    void rate(const std::shared_ptr<WebSocketPeer>& peer, int32_t dev, const nlohmann::json& message);
    void refuse(const std::shared_ptr<WebSocketPeer>& peer, const std::string& reason);
    void sendScreen(Page& page, const DeviceState& state);
    // The state and what the device says, to this instance's pages of the device.
    void deliver(const DeviceState& state, const Says& says);
    void renewPresence();
    void noteSeen();
    // The devices with a page here that has been heard from lately.
    std::vector<int32_t> pagesHere();
    // Each page that has not seen its device's state as stored is sent it (a change made by a
    // command beside the server).
    void catchUp();
    // Keeps m_byDevice in step with page.dev; the caller holds m_mutex.
    void setDevice(uint64_t id, Page& page, std::optional<int32_t> dev);

    Store& m_store;
    DeviceService& m_devices;
    SpeechCache& m_speech;
    Clock& m_clock;
    const std::string m_version;
    const std::chrono::milliseconds m_heartbeat;
    const std::chrono::milliseconds m_presence;
    const size_t m_pagesPerToken;

    std::mutex m_mutex;
    std::map<uint64_t, Page> m_pages;
    // The paired pages of each device: a change or a presence check looks at a device's own
    // pages, not at every page of the site.
    std::multimap<int32_t, uint64_t> m_byDevice;
    int64_t m_changeCounter = -1;
    std::string m_instance;      // empty: the only instance, presence is this process's own
    std::set<int32_t> m_present; // devices with a page at any instance, as of the last renewal
    Steady::time_point m_seenNotedAt{};
    std::vector<int32_t> m_seenNoted; // the devices with a page here at the last tick
    std::set<int32_t> m_left;         // devices whose page closed since then (under m_mutex)
    bool m_allowPlainPages = false;
    StoreWork m_storeWork;
};
