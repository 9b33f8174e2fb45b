#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

// Copies the write-ahead log back into the database file on a thread and a connection of its own.
// SQLite's automatic checkpoint runs inside the commit that crosses its threshold, with two
// fsyncs: milliseconds added to whichever device call or rating happens to commit then. Here the
// committing connection only hands the work over; a passive checkpoint waits for no reader or
// writer, so the requests go on meanwhile.
//
// The log starts again from its beginning only when a transaction begins after a checkpoint has
// copied all of it; what is committed while one runs stays for the next. So the next is asked
// for once the log has grown by another threshold, not at every commit, and a log that still
// reaches kMostPages (a server never idle for the few milliseconds a checkpoint takes) is copied
// by the committing connection itself, as SQLite would, after the background's checkpoint under
// way: the log never grows past kMostPages and the pages of one commit.
class WalCheckpointer
{
public:
    // The level of the store's connection and this one: the log is synced before its pages are
    // copied and the database after, so a power cut never leaves the file half old and half new;
    // a commit itself reaches the disk at the next checkpoint unless it syncs the log.
    static constexpr const char* kSynchronous = "PRAGMA synchronous=NORMAL";
    // SQLite's own default threshold, in pages of the log.
    static constexpr int kPages = 1000;
    static constexpr int kMostPages = 5 * kPages;

    // Opens its own connection to the database file; throws StoreError when it cannot.
    explicit WalCheckpointer(const std::string& path);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Takes over the checkpoints of that connection (sqlite3_wal_hook): from then on its commits
    // do not checkpoint below kMostPages. The connection's commits are one at a time.
    void watch(sqlite3* db);

private:
    static int walHook(void* self, sqlite3* db, const char* schema, int pages);
    void run();

    sqlite3* m_db = nullptr;
    int m_nextAt = kPages;      // the hook's alone: log pages at which the next checkpoint is asked for
    std::mutex m_checkpointing; // held while either connection checkpoints
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_stopping = false;
    std::thread m_thread;
};
