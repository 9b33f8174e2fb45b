/*
 * Moves the write-ahead log's checkpoints off the committing connection. The hook that watch
 * installs runs inside each commit of the watched connection. Most of the time it only sets m_due
 * and wakes the thread; at kMostPages it checkpoints right there. run sleeps on m_wake until a
 * checkpoint is due or the destructor sets m_stopping, then runs a passive checkpoint on this
 * object's own connection. m_checkpointing keeps the two connections from checkpointing at once,
 * while m_mutex guards only m_due and m_stopping.
 */
#include "store/sqlite/WalCheckpointer.h"

#include "common/Log.h"
#include "store/Store.h"

#include <sqlite3.h>

namespace {

constexpr int kBusyTimeoutMs = 5000;

} // namespace

WalCheckpointer::WalCheckpointer(const std::string& path)
{
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, so the message is read from
        // it and the handle closed; a null handle means not even that could be allocated.
        const std::string reason = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw StoreError("cannot open the database " + path + " for its checkpoints: " + reason);
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_exec(m_db, kSynchronous, nullptr, nullptr, nullptr);
    // Started last, once m_db is open, because run uses it from the first wake.
    m_thread = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // Joined before the close, since run may still be checkpointing on m_db.
    m_thread.join();
    sqlite3_close(m_db);
}

void WalCheckpointer::watch(sqlite3* db)
{
    sqlite3_wal_hook(db, &WalCheckpointer::walHook, this);
}

int WalCheckpointer::walHook(void* self, sqlite3* db, const char* schema, int pages)
{
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    if (pages >= kMostPages) {
        // With no other writer in between, this one copies all of it: the next commit starts the
        // log again.
        const std::lock_guard running(checkpointer->m_checkpointing);
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    // Worked numbers: with m_nextAt at 1000, a commit that brings the log to 1200 pages asks for a
    // checkpoint and moves m_nextAt to 2200; 1500 asks nothing; a restarted log of 30 pages puts
    // m_nextAt back to 1000.
    if (pages < kPages) {
        checkpointer->m_nextAt = kPages; // the log has started again
        return SQLITE_OK;
    }
    if (pages < checkpointer->m_nextAt)
        return SQLITE_OK;
    checkpointer->m_nextAt = pages + kPages;
    {
        std::lock_guard lock(checkpointer->m_mutex);
        checkpointer->m_due = true;
    }
    checkpointer->m_wake.notify_one();
    return SQLITE_OK;
}

void WalCheckpointer::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_due || m_stopping; });
        if (m_stopping)
            return;
        m_due = false;
        lock.unlock();
        {
            const std::lock_guard running(m_checkpointing);
            if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK)
                SiteLog::warn("checkpoint_failed", {{"error", sqlite3_errmsg(m_db)}});
        }
        lock.lock();
    }
}
