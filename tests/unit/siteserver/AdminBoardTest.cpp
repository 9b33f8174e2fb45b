// The live board's feed: who may watch, the whole board first and then only what changed, never
// an older state over a newer one, and presence and directory changes found by the tick.
#include "common/Clock.h"
#include "common/Log.h"
#include "device/WatchedPages.h"
#include "pages/manager/LiveBoard.h"
#include "pages/manager/ManagerPages.h"
#include "pairing/Pairing.h"
#include "reports/Reports.h"
#include "staff/LoginThrottle.h"
#include "store/Store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

using nlohmann::json;

namespace {

// Parses every sent text as JSON so tests can index messages by field; closeCode stays 0 until
// close is called, so a nonzero value shows the board refused the peer.
class RecordingPeer : public WebSocketPeer
{
public:
    explicit RecordingPeer(uint64_t id) : m_id(id) {}
    void send(std::string text) override { sent.push_back(json::parse(text)); }
    void close(uint16_t code, std::string) override { closeCode = code; }
    uint64_t id() const override { return m_id; }

    std::vector<json> sent;
    int closeCode = 0;

private:
    uint64_t m_id;
};

// Presence comes from the present set, which tests edit directly, and shown counts every show
// call, so a test can check that each state reaches the pages whether or not anyone watches.
class StandInPages : public DevicePages
{
public:
    bool connected(int32_t dev) override { return present.count(dev) > 0; }
    void show(const DeviceState&, const std::vector<std::string>&) override { ++shown; }

    std::set<int32_t> present;
    int shown = 0;
};

class AdminBoardTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SiteLog::setEnabled(false);
        // mkdtemp rewrites the XXXXXX in place, so pattern afterwards names the new directory and
        // each run gets a store of its own.
        char pattern[] = "/tmp/vantrel-board-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        store = openStore({m_dir, "", true});
        store->addAdminAccount({"look", AdminRole::Viewer, true, "unused", 0});
        // The session is stored under the hash of kToken while watch() sends kToken itself in the
        // cookie, so only that exact token opens it.
        store->createAdminSession(
            {Pairing::secretHash(kToken), "look", AdminRole::Viewer, "csrf", "", clock.nowMs(), clock.nowMs()});
        // The board lists registered devices in this order; tests read devices[0] as device 1.
        store->addDevice({1, "一号窗口", "", 0});
        store->addDevice({2, "二号窗口", "", 0});
        throttle = std::make_unique<LoginThrottle>(LoginThrottle::Settings{});
        admin = std::make_unique<ManagerPages>(*store, *throttle, clock, ManagerPages::Settings{});
        reports = std::make_unique<Reports>(*store, LocalCalendar::utc());
        board = std::make_unique<LiveBoard>(*store, *admin, pages, clock, *reports);
        // From here a show through shown also reaches the board; showing on pages directly would
        // bypass it.
        shown.add(*board);
    }

    void TearDown() override
    {
        // Objects are released before the store they use, and the store before its directory is
        // removed.
        board.reset();
        reports.reset();
        admin.reset();
        store.reset();
        std::filesystem::remove_all(m_dir);
    }

    // An empty cookie or origin leaves that header out entirely, which is how the refused cases
    // send a request without one.
    static HttpRequest upgrade(const std::string& cookie, const std::string& origin)
    {
        HttpRequest r;
        r.method = "GET";
        r.path = ManagerPages::kWebSocketPath;
        r.headers["host"] = "site.example";
        if (!cookie.empty())
            r.headers["cookie"] = cookie;
        if (!origin.empty())
            r.headers["origin"] = origin;
        return r;
    }

    std::shared_ptr<RecordingPeer> watch()
    {
        auto peer = std::make_shared<RecordingPeer>(++m_peers);
        // The origin names the same host as the host header, which the board requires before it
        // accepts a watcher.
        board->opened(peer, upgrade(std::string("vantrel_admin=") + kToken, "http://site.example"));
        return peer;
    }

    // updatedAt orders states: the board drops a state older than the one it last sent for that
    // device.
    static DeviceState onDuty(int32_t dev, int64_t updatedAt)
    {
        DeviceState state;
        state.dev = dev;
        state.duty = DutySnapshot{"zhang", "A1", "<i>张</i>", "D1", "对公", "B1", 3};
        state.screen = "card";
        state.updatedAt = updatedAt;
        return state;
    }

    static constexpr const char* kToken = "the-cookie-of-look";
    std::string m_dir;
    uint64_t m_peers = 0;
    Clock clock;
    StandInPages pages;
    // The pages as the device service reaches them, with the board watching.
    WatchedPages shown{pages};
    std::unique_ptr<Store> store;
    std::unique_ptr<LoginThrottle> throttle;
    std::unique_ptr<ManagerPages> admin;
    std::unique_ptr<Reports> reports;
    std::unique_ptr<LiveBoard> board;
};

TEST_F(AdminBoardTest, OnlyALoggedInPageOfTheSiteItselfMayWatch)
{
    const std::string good = std::string("vantrel_admin=") + kToken;
    // Four refusals: no cookie, a token with no session, a foreign origin, and no origin at all.
    const std::pair<std::string, std::string> refused[] = {
        {"", "http://site.example"},
        {"vantrel_admin=guessed", "http://site.example"},
        {good, "http://evil.example"},
        {good, ""},
    };
    for (const auto& [cookie, origin] : refused) {
        auto peer = std::make_shared<RecordingPeer>(100);
        board->opened(peer, upgrade(cookie, origin));
        // 1008 is the WebSocket close code for a policy violation, and nothing may be sent before
        // it.
        EXPECT_EQ(1008, peer->closeCode) << cookie << " from " << origin;
        EXPECT_TRUE(peer->sent.empty());
        board->closed(peer);
    }
    // Nobody watches: a change goes to the pages and nowhere else.
    shown.show(onDuty(1, 10), {});
    EXPECT_EQ(1, pages.shown);
}

TEST_F(AdminBoardTest, AWatcherGetsTheWholeBoardAndThenEachChangeOnce)
{
    const auto peer = watch();
    ASSERT_EQ(1u, peer->sent.size());
    EXPECT_EQ("board", peer->sent[0]["type"]);
    ASSERT_EQ(2u, peer->sent[0]["devices"].size());
    EXPECT_EQ("一号窗口", peer->sent[0]["devices"][0]["name"]);
    EXPECT_TRUE(peer->sent[0]["devices"][0]["duty"].is_null());

    shown.show(onDuty(1, 10), {});
    ASSERT_EQ(2u, peer->sent.size());
    EXPECT_EQ("device", peer->sent[1]["type"]);
    EXPECT_EQ("<i>张</i>", peer->sent[1]["device"]["duty"]["name"]);

    DeviceState rated = onDuty(1, 20);
    rated.lastRating = 1;
    rated.lastRatingAt = 20;
    DeviceState older = onDuty(1, 15);
    older.paused = true;
    // All five shows reach the pages (pages.shown becomes 5), but only rated reaches the watcher:
    // the repeat changes nothing, older has updatedAt 15 below rated's 20, and device 9 is not in
    // the store.
    shown.show(onDuty(1, 10), {}); // the same again: nothing new
    shown.show(rated, {});
    shown.show(older, {});         // read before the rating, arriving after it
    shown.show(onDuty(9, 30), {}); // not registered: not on the board
    EXPECT_EQ(5, pages.shown);
    ASSERT_EQ(3u, peer->sent.size());
    EXPECT_EQ("非常满意", peer->sent[2]["device"]["lastRatingName"]);

    // A second watcher gets the board as it is now; the first hears nothing of it.
    const auto second = watch();
    // The new watcher's first message is a fresh snapshot that already carries the rating.
    ASSERT_EQ(1u, second->sent.size());
    EXPECT_EQ("非常满意", second->sent[0]["devices"][0]["lastRatingName"]);
    EXPECT_EQ(3u, peer->sent.size());
}

TEST_F(AdminBoardTest, TheTickFindsPresenceAndDevicesAddedOrRemovedElsewhere)
{
    const auto peer = watch();
    // A tick compares presence and the store's device list with what the board last sent, and
    // sends only differences.
    board->tick();
    EXPECT_EQ(1u, peer->sent.size()) << "a tick without a change sends nothing";

    pages.present.insert(2);
    board->tick();
    ASSERT_EQ(2u, peer->sent.size());
    EXPECT_EQ(2, peer->sent[1]["device"]["dev"]);
    EXPECT_TRUE(peer->sent[1]["device"]["connected"]);

    // Both changes land in one tick: the added device comes first as a device message, then the
    // removal.
    store->removeDevice(1);
    store->addDevice({3, "三号窗口", "", 0});
    board->tick();
    ASSERT_EQ(4u, peer->sent.size());
    EXPECT_EQ("device", peer->sent[2]["type"]);
    EXPECT_EQ(3, peer->sent[2]["device"]["dev"]);
    EXPECT_EQ(json({{"type", "removed"}, {"dev", 1}}), peer->sent[3]);
}

TEST_F(AdminBoardTest, ANoticeLeavesTheBoardWhenItsEndHasPassed)
{
    const int64_t now = clock.nowMs();
    // The state is written straight into the store rather than shown, so the watcher learns of the
    // notice only from its first snapshot.
    store->changeDevice(1, now, [&](DeviceChange& change) {
        change.state = onDuty(1, now);
        change.state.notice = "午休暂停办理";
        change.state.noticeUntil = now + 60'000;
        return true;
    });
    const auto peer = watch();
    EXPECT_EQ("午休暂停办理", peer->sent[0]["devices"][0]["notice"]);

    // The notice ends at now + 60 s; 59 s is still before it, and the 2 s that follow put the
    // clock at 61 s, past it.
    clock.advance(59'000);
    board->tick();
    EXPECT_EQ(1u, peer->sent.size()) << "still shown before its end";

    clock.advance(2'000);
    // rows() hides an expired notice even before any tick; the tick then sends the device again
    // with the notice empty.
    EXPECT_EQ("", board->rows()[0]["notice"]) << "the board's JSON (/admin/api/board)";
    board->tick();
    ASSERT_EQ(2u, peer->sent.size()) << "the watcher hears that it ended";
    EXPECT_EQ("", peer->sent[1]["device"]["notice"]);
}

} // namespace
