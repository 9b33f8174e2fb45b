#pragma once

#include "store/SqlDatabase.h"
#include "store/postgres/PostgresConnection.h"
#include "store/postgres/PostgresUrl.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// The central backend: a PostgreSQL database named by a postgresql:// URL, through libpq. A
// small pool of connections serves the worker threads; the schema version is kept in the
// schema_version table and migrated under an advisory lock, so that several instances may start
// at once. changeCounter() counts the notifications (channel vantrel_site_changes) that
// triggers send when another connection changes the directory, the devices or their states;
// the instances' own events (publish, channel vantrel_site_events) come on the same listening
// connection. A thread of the database reads them as they come, so that the server's
// notification queue never waits for this instance.
//
// The database may go away for a while and come back on another server: a primary that dies and
// the standby that takes over, behind a balancer or a list of hosts in the URL. A call that loses
// its connection before its commit is sent is tried again on new connections for a few seconds;
// the listening connection listens again and the subscriber resyncs.
class PostgresDatabase : public SqlDatabase
{
public:
    // At most this many connections at once; a caller waits for a free one.
    static constexpr int kMaxConnections = 8;

    // Connects at the first call.
    explicit PostgresDatabase(const std::string& url);
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    const std::string& name() const override { return m_url.shown(); }
    const SqlDialect& dialect() const override;
    std::span<const Migration> migrations() const override { return postgresMigrations(); }
    void read(const Body& body) override;
    void write(Commit commit, const Body& body) override;

    // A PostgreSQL database is backed up with pg_dump.
    void backup(const std::string& file) override;
    int64_t changeCounter() override;
    int64_t tokenCounter() override;
    // NOTIFY on a channel of the instances' own; the listening thread hands on what the others
    // send, and calls resync after it had to connect again.
    void publish(const std::string& event) override;
    void subscribe(Store::EventHandler heard, std::function<void()> resync) override;
    // SELECT 1 on a connection of its own, connected and answered within 2 s.
    bool reachable() override;
    // On a connection of its own, whose every wait is the bound (whole seconds, one at least).
    void probeWrite(const std::string& instance, std::chrono::milliseconds bound) override;
    void checkIntegrity() override;
    int64_t reconnects() const override { return m_reconnects; }

private:
    class Lease;
    class Retry;

    std::unique_ptr<PostgresConnection> connect();
    Lease acquire();
    void release(std::unique_ptr<PostgresConnection> connection);
    void dropIdle();
    // Counts a failover when the connection reached another server than the last one did.
    void reached(const PostgresConnection& connection);
    std::unique_ptr<PostgresConnection> listener();
    void listen();
    void startListening();

    const PostgresUrl m_url;

    std::mutex m_poolMutex;
    std::condition_variable m_poolFree;
    std::vector<std::unique_ptr<PostgresConnection>> m_idle;
    int m_open = 0;           // connections handed out or idle, and those being opened
    std::set<int> m_backends; // the server processes of this database's connections
    std::string m_server;     // the server the newest connection reached, as host:port

    std::mutex m_listenMutex;                       // starting the listener, and its handlers
    std::unique_ptr<PostgresConnection> m_listener; // the listening thread's own after it starts
    std::thread m_listening;
    std::atomic<bool> m_stopping{false};
    std::atomic<int64_t> m_changes{0};
    std::atomic<int64_t> m_tokenChanges{0};
    std::mutex m_dispatchMutex; // held while a handler runs, and while they are replaced
    Store::EventHandler m_heard;
    std::function<void()> m_resync;

    std::mutex m_healthMutex;
    std::unique_ptr<PostgresConnection> m_health;
    std::atomic<bool> m_reachable{false};

    std::mutex m_probeMutex;
    std::unique_ptr<PostgresConnection> m_probe;

    std::atomic<int64_t> m_reconnects{0};
    std::atomic<bool> m_reached{false}; // a connection of the pool has been made once
};
