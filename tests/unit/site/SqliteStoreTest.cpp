// What only the SQLite backend has: a data folder and a file in it.

#include "TestDatabase.h"
#include "store/sqlite/WalCheckpointer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

std::string openingError(const StoreOptions& options)
{
    try {
        openStore(options);
    } catch (const StoreError& e) {
        return e.what();
    }
    return "(opened)";
}

TEST(SqliteStore, FileThatIsNotADatabaseIsRefused)
{
    const struct
    {
        const char* what;
        std::string content;
    } cases[] = {
        {"a text file", std::string(4096, 'x')},
        {"zeros", std::string(4096, '\0')},
        {"a database's first bytes, then rubbish", std::string("SQLite format 3\0", 16) + std::string(4080, '\x5a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SqliteTestDatabase db;
        std::ofstream(db.dir() + "/site.db", std::ios::binary) << c.content;
        for (bool create : {true, false}) {
            const std::string error = openingError(db.options(create));
            EXPECT_NE(error.find("not a Vantrel site database"), std::string::npos) << error;
        }
    }
}

TEST(SqliteStore, MissingDataFolderIsMadeOnlyWhenTheCommandFillsIt)
{
    SqliteTestDatabase db;
    const std::string missing = db.dir() + "/site-data";
    EXPECT_NE(openingError({missing, "", false}).find("no data folder"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(openingError({missing, "", true}), "(opened)");
    EXPECT_TRUE(std::filesystem::exists(missing + "/site.db"));

    const std::string file = db.dir() + "/a-file";
    std::ofstream(file) << "x";
    EXPECT_NE(openingError({file, "", true}).find("is not a folder"), std::string::npos);
}

// Another program holding the write lock (here another store's transaction): the probe gives up
// within its bound, while its store's own reads go on; once the lock is let go it writes again.
TEST(SqliteStore, HealthProbeGivesUpWithinItsBoundWhileTheDatabaseIsHeld)
{
    using namespace std::chrono_literals;
    SqliteTestDatabase db;
    const auto store = db.open();
    const auto other = db.open();
    EXPECT_NO_THROW(store->probeWrite("site", 500ms));

    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        other->changeDevice(7, 1, [&](DeviceChange&) {
            holding = true;
            while (!release)
                std::this_thread::sleep_for(5ms);
            return false;
        });
    });
    while (!holding)
        std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(store->probeWrite("site", 300ms), StoreError);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_NO_THROW(store->listDevices());
    release = true;
    holder.join();
    EXPECT_NO_THROW(store->probeWrite("site", 500ms));
}

// The log's checkpoints are not the commits' own: commits back to back leave the background none
// of the lulls in which the log could start again, so past its bound a commit copies it, and
// nothing committed is lost on the way.
TEST(SqliteStore, WriteAheadLogStaysBoundedUnderCommitsWithoutPause)
{
    SqliteTestDatabase db;
    const std::string log = db.dir() + "/site.db-wal";
    // A row too large to share a page: every commit writes at least a new leaf and the index's page,
    // so the commits write several times the bound in all.
    constexpr int kCommits = 4000;
    CallEvent event;
    event.dev = 7;
    event.method = "Welcome";
    event.args = std::string(3000, 'x');
    std::uintmax_t largest = 0;
    {
        const auto store = db.open();
        for (int i = 0; i < kCommits; ++i) {
            event.at = i;
            store->appendCallEvents({event});
            if (i % 50 == 0)
                largest = std::max(largest, std::filesystem::file_size(log));
        }
    }
    const std::uintmax_t frameBytes = 4096 + 24;
    EXPECT_GT(largest, std::uintmax_t(WalCheckpointer::kPages) * frameBytes);
    EXPECT_LT(largest, std::uintmax_t(WalCheckpointer::kMostPages + 100) * frameBytes);
    EXPECT_EQ(db.open(false)->callEventCount(), kCommits);
}

TEST(OpenStore, UnknownDatabaseUrlIsRefused)
{
    for (const char* url : {"mysql://db/site", "sqlite:///var/lib/site.db", "db.example/site"})
        EXPECT_NE(openingError({"", url, true}).find("unknown database URL"), std::string::npos) << url;
}

} // namespace
