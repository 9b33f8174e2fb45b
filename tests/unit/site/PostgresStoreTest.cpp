// What only the PostgreSQL backend has: several instances, a server across the network, a URL
// that may carry a password.

#include "PostgresCluster.h"
#include "TestDatabase.h"
#include "common/CallDeadline.h"
#include "store/postgres/PostgresDatabase.h"
#include "store/postgres/PostgresUrl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSecret = "Secr3t-Pw";

// A loopback port that nothing listens on.
int closedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// A text as a failing test may show it: with the password and the user masked, so that not even
// a test's output holds them.
std::string masked(std::string text)
{
    for (const std::string secret : {"Secr3t", "zz3t", "vantrel:"})
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret))
            text.replace(at, secret.size(), "<masked>");
    return text;
}

void expectNoSecret(const std::string& text)
{
    EXPECT_TRUE(masked(text) == text) << "the text shows the password or the user: " << masked(text);
}

class PostgresStoreTest : public testing::Test
{
protected:
    void SetUp() override
    {
        try {
            m_db = std::make_unique<PostgresTestDatabase>();
        } catch (const std::exception& e) {
            FAIL() << "no PostgreSQL database for the test: " << e.what();
        }
    }

    const PostgresCluster& cluster() const { return PostgresCluster::shared(); }
    // The first column of the first row of a query on a table in the test's schema.
    std::string scalar(const std::string& formatted)
    {
        return cluster()
            .query(cluster().query("SELECT format($1::text, $2::text)", {formatted, m_db->schema()}).at(0))
            .at(0);
    }

    std::unique_ptr<PostgresTestDatabase> m_db;
};

TEST_F(PostgresStoreTest, InstancesStartingTogetherMigrateOnce)
{
    constexpr int kInstances = 6;
    std::vector<std::string> errors(kInstances);
    std::atomic<int> waiting{kInstances};
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting > 0)
                std::this_thread::yield();
            try {
                openStore(m_db->options());
            } catch (const std::exception& e) {
                errors[size_t(i)] = e.what();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (const std::string& error : errors)
        EXPECT_EQ(error, "");
    EXPECT_EQ(scalar("SELECT count(*) FROM %I.schema_version"), std::to_string(m_db->schemaVersion()));
}

TEST_F(PostgresStoreTest, ConnectionThatTheServerDroppedIsReplacedOnTheNextCall)
{
    const std::unique_ptr<Store> store = openStore(m_db->options());
    store->addDevice({7, "", "", 0});
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"a read", [&] { EXPECT_TRUE(store->findDevice(7)); }},
        {"a change",
         [&] {
             store->addDevice({8, "", "", 0});
         }},
        {"a change of several statements", [&] { EXPECT_TRUE(store->removeDevice(8)); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        // An administrator's pg_terminate_backend, a restart of the server: the idle connection is gone.
        EXPECT_NE(cluster()
                      .query("SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE "
                             "application_name = 'vantrel-site'")
                      .at(0),
                  "0");
        EXPECT_NO_THROW(call());
    }
}

// The server process of the connection that a body runs on, ended as a primary's death ends it.
void endOwnBackend(SqlConnection& c)
{
    std::string pid;
    c.run("SELECT pg_backend_pid()", {}, [&](const SqlRow& row) { pid = std::to_string(row.integer(0)); });
    PostgresCluster::shared().query("SELECT pg_terminate_backend($1::integer, 5000)", {pid});
}

TEST_F(PostgresStoreTest, WorkThatLosesItsConnectionBeforeTheCommitRunsAgainOnANewOneAndIsStoredOnce)
{
    PostgresDatabase db(m_db->url());
    db.write(Commit::Synchronous, [](SqlConnection& c) { c.run("CREATE TABLE retried (n integer)", {}, {}); });
    std::vector<int64_t> stored;
    auto storedRows = [&](SqlConnection& c) {
        stored.clear();
        c.run("SELECT n FROM retried ORDER BY n", {}, [&](const SqlRow& row) { stored.push_back(row.integer(0)); });
    };
    const struct
    {
        const char* what;
        std::function<void(const SqlDatabase::Body&)> run;
        std::vector<int64_t> stored; // by the run that is not cut off, the second
    } cases[] = {
        {"a transaction of two statements, cut off between them",
         [&](const SqlDatabase::Body& body) { db.write(Commit::Synchronous, body); },
         {2, 20}},
        {"a read", [&](const SqlDatabase::Body& body) { db.read(body); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db.write(Commit::Synchronous, [](SqlConnection& sql) { sql.run("DELETE FROM retried", {}, {}); });
        const int64_t reconnects = db.reconnects();
        int runs = 0;
        c.run([&](SqlConnection& sql) {
            ++runs;
            if (c.stored.empty()) {
                storedRows(sql);
            } else {
                sql.run("INSERT INTO retried (n) VALUES (?)", SqlParams().add(runs), {});
            }
            if (runs == 1)
                endOwnBackend(sql);
            if (!c.stored.empty())
                sql.run("INSERT INTO retried (n) VALUES (?)", SqlParams().add(runs * 10), {});
            else
                storedRows(sql);
        });
        EXPECT_EQ(runs, 2);
        db.read(storedRows);
        EXPECT_EQ(stored, c.stored) << "the first run's rows went with its connection";
        EXPECT_GT(db.reconnects(), reconnects);
    }
}

TEST_F(PostgresStoreTest, ADatabaseThatStaysAwayFailsTheCallByItsDeadline)
{
    PostgresDatabase db(m_db->url());
    db.read([](SqlConnection& c) { c.run("SELECT 1", {}, {}); });
    // Every connection it is given dies under it, as while a primary is gone and none has taken over.
    int runs = 0;
    const auto started = std::chrono::steady_clock::now();
    {
        const CallDeadline::Scope deadline(started + std::chrono::milliseconds(600));
        EXPECT_THROW(db.write(Commit::Synchronous,
                              [&](SqlConnection& c) {
                                  ++runs;
                                  endOwnBackend(c);
                                  c.run("SELECT 1", {}, {});
                              }),
                     StoreError);
    }
    EXPECT_GT(runs, 1) << "tried again";
    // Well before the store's own bound of several seconds: the caller's deadline ended the tries.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(PostgresStoreTest, ChangeCounterListensAgainAfterItsConnectionIsDropped)
{
    const std::unique_ptr<Store> store = openStore(m_db->options());
    auto changedFrom = [&](int64_t seen) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (store->changeCounter() == seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return store->changeCounter();
    };
    const int64_t before = store->changeCounter();
    cluster().query("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = "
                    "'vantrel-site'");
    // What happened while nobody listened is unknown: that counts as a change.
    const int64_t relistened = changedFrom(before);
    ASSERT_NE(relistened, before);
    openStore(m_db->options())->addDevice({7, "", "", 0});
    EXPECT_NE(changedFrom(relistened), relistened);
}

// What a store's subscription heard, as it heard it.
struct Heard
{
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> resyncs{0};

    void subscribe(Store& store)
    {
        store.subscribe(
            [this](const std::string& event) {
                std::lock_guard lock(mutex);
                events.push_back(event);
            },
            [this] { ++resyncs; });
    }
    std::vector<std::string> waitFor(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (events.size() >= count || std::chrono::steady_clock::now() > deadline)
                    return events;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(PostgresStoreTest, EventsReachTheOtherInstancesInTheirOrderAndNotTheirSender)
{
    const std::unique_ptr<Store> sender = openStore(m_db->options());
    const std::unique_ptr<Store> receiver = openStore(m_db->options());
    Heard bySender, byReceiver;
    bySender.subscribe(*sender);
    byReceiver.subscribe(*receiver);
    const std::vector<std::string> sent = {"one", R"({"dev":7,"text":"请您对本次服务做出评价"})",
                                           std::string(Store::kMaxEventBytes, 'x')};
    for (const std::string& event : sent)
        sender->publish(event);
    EXPECT_EQ(byReceiver.waitFor(sent.size()), sent);
    // The receiver's own event proves the sender listens; it still never heard its own.
    receiver->publish("back");
    EXPECT_EQ(bySender.waitFor(1), std::vector<std::string>{"back"});
    EXPECT_THROW(sender->publish(std::string(Store::kMaxEventBytes + 1, 'x')), StoreError);
    EXPECT_EQ(bySender.resyncs + byReceiver.resyncs, 0);

    // Unsubscribed: nothing is handed on any more.
    receiver->subscribe({}, {});
    sender->publish("unheard");
    receiver->publish("heard");
    EXPECT_EQ(bySender.waitFor(2), (std::vector<std::string>{"back", "heard"}));
    std::lock_guard lock(byReceiver.mutex);
    EXPECT_EQ(byReceiver.events, sent);
}

TEST_F(PostgresStoreTest, AListenerThatLostItsConnectionResyncsAndHearsAgain)
{
    const std::unique_ptr<Store> sender = openStore(m_db->options());
    const std::unique_ptr<Store> receiver = openStore(m_db->options());
    Heard heard;
    heard.subscribe(*receiver);
    sender->publish("before");
    ASSERT_EQ(heard.waitFor(1).size(), 1u);
    cluster().query("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = "
                    "'vantrel-site'");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (heard.resyncs == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(heard.resyncs, 1);
    sender->publish("after");
    EXPECT_EQ(heard.waitFor(2), (std::vector<std::string>{"before", "after"}));
}

TEST_F(PostgresStoreTest, ReachableWhileTheServerAnswers)
{
    const std::unique_ptr<Store> store = openStore(m_db->options());
    EXPECT_TRUE(store->reachable());
    // Its own connection, dropped by an administrator: the next check connects again.
    cluster().query("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = "
                    "'vantrel-site'");
    bool reachable = false;
    for (int i = 0; i < 3 && !reachable; ++i)
        reachable = store->reachable();
    EXPECT_TRUE(reachable);
}

TEST_F(PostgresStoreTest, TokenCounterMovesForDevicesAndTokensNotForADevicesState)
{
    const std::unique_ptr<Store> store = openStore(m_db->options());
    const std::unique_ptr<Store> other = openStore(m_db->options());
    other->addDevice({7, "", "", 0});
    auto settled = [&](auto counter) {
        // Notifications arrive a moment after the commit: the counter has settled once it stays.
        int64_t last = counter();
        for (int stable = 0; stable < 20;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int64_t now = counter();
            stable = now == last ? stable + 1 : 0;
            last = now;
        }
        return last;
    };
    auto changes = [&] { return store->changeCounter(); };
    auto tokens = [&] { return store->tokenCounter(); };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a device's state, as every call of another instance changes it",
         [&] {
             DeviceChange change;
             change.at = 1000;
             change.state = other->deviceState(7);
             change.state.screen = "welcome";
             other->applyChange(change);
         }},
        {"a staff member",
         [&] {
             other->addStaff({0, "li", "A2", "李四", "", "", "", 0, true, "", "", "", 1, false}, "");
         }},
        {"a revoke", [&] { other->revokePageTokens(7, 2000); }},
        {"a device",
         [&] {
             other->addDevice({8, "", "", 0});
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        const int64_t changesBefore = settled(changes);
        const int64_t tokensBefore = settled(tokens);
        change();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (store->changeCounter() == changesBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(settled(changes), changesBefore) << "the notification arrived";
        const bool tokenMatter = std::string(what) == "a revoke" || std::string(what) == "a device";
        EXPECT_EQ(settled(tokens) != tokensBefore, tokenMatter);
    }
}

TEST_F(PostgresStoreTest, UnreachableDatabaseIsNamedWithoutUserOrPassword)
{
    const std::string port = std::to_string(closedPort());
    const std::string live = std::to_string(cluster().port());
    const struct
    {
        const char* what;
        std::string url;
        std::string shown;
    } cases[] = {
        {"nothing listens", "postgresql://vantrel:" + std::string(kSecret) + "@127.0.0.1:" + port + "/site",
         "postgresql://127.0.0.1:" + port + "/site"},
        {"password as a parameter",
         "postgresql://vantrel@127.0.0.1:" + port + "/site?password=" + kSecret + "&sslmode=disable",
         "postgresql://127.0.0.1:" + port + "/site?sslmode=disable"},
        {"a password libpq cannot decode", "postgres://vantrel:Secr%zz3t@127.0.0.1:" + port + "/site",
         "postgres://127.0.0.1:" + port + "/site"},
        {"a database that is not there",
         "postgresql://vantrel:" + std::string(kSecret) + "@127.0.0.1:" + live + "/nope",
         "postgresql://127.0.0.1:" + live + "/nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            openStore({"", c.url, true});
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("cannot connect to the database " + c.shown), std::string::npos) << masked(text);
            expectNoSecret(text);
        }
    }
}

TEST_F(PostgresStoreTest, ErrorOfAnOpenStoreNamesTheDatabaseWithoutPassword)
{
    // The test cluster trusts every local connection, so the password is taken and ignored.
    std::string url = m_db->url();
    url.replace(url.find("postgres@"), 9, "vantrel:" + std::string(kSecret) + "@");
    cluster().query("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vantrel') THEN CREATE ROLE "
                    "vantrel LOGIN SUPERUSER; END IF; END$$");
    const std::unique_ptr<Store> store = openStore({"", url, true});
    store->addDevice({7, "", "", 0});
    try {
        store->addDevice({7, "", "", 0});
        ADD_FAILURE() << "a device added twice";
    } catch (const StoreConflict& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(cluster().port()) + "/vantrel_test"),
                  std::string::npos)
            << masked(e.what());
        expectNoSecret(e.what());
    }
}

TEST(PostgresUrl, IsShownWithoutUserOrPassword)
{
    const struct
    {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://vantrel:pw@db.example:5432/site", "postgresql://db.example:5432/site"},
        {"postgres://vantrel@db/site", "postgres://db/site"},
        {"postgresql://u:p@ss@db/site", "postgresql://db/site"},
        {"postgresql://u:p%40ss@db/site", "postgresql://db/site"},
        {"postgresql://u:p@h1:5432,h2:5433/site", "postgresql://h1:5432,h2:5433/site"},
        {"postgresql://db/site?sslmode=require&password=pw&connect_timeout=5",
         "postgresql://db/site?sslmode=require&connect_timeout=5"},
        {"postgresql://db/site?pass%77ord=pw", "postgresql://db/site"},
        {"postgresql:///site?host=/run/postgresql", "postgresql:///site?host=/run/postgresql"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PostgresUrl::redact(c.url), c.shown) << c.url;
}

TEST_F(PostgresStoreTest, BackupIsLeftToPgDump)
{
    const std::unique_ptr<Store> store = openStore(m_db->options());
    try {
        store->backup("/tmp/never-written.db");
        ADD_FAILURE() << "backed up";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), "back up a PostgreSQL database with pg_dump");
    }
}

TEST_F(PostgresStoreTest, DatabaseThatCannotHoldChineseTextIsRefused)
{
    cluster().query("CREATE DATABASE latin1_site ENCODING 'LATIN1' TEMPLATE template0");
    std::string url = cluster().url();
    url.replace(url.rfind('/'), std::string::npos, "/latin1_site");
    try {
        openStore({"", url, true});
        ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("ENCODING 'UTF8'"), std::string::npos) << e.what();
    }
    cluster().query("DROP DATABASE latin1_site");
}

} // namespace
