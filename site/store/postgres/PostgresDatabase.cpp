#include "store/postgres/PostgresDatabase.h"

#include "common/CallDeadline.h"
#include "store/DatabaseCounters.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>

#include <cstring>

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a caller waits for a connection of the pool while all of them are busy.
constexpr auto kPoolWait = std::chrono::seconds(30);
// The channel of the events that instances publish for each other; the triggers' channel of
// changes is another.
constexpr const char* kEventChannel = "vantrel_site_events";
// The health check's own connection: connected and answered within this, or the database counts
// as out of reach.
constexpr auto kHealthBound = std::chrono::seconds(2);
// The listening connection is asked for an answer when it has been silent this long, within
// kListenerBound: a server gone without a goodbye (a cut network) is noticed, and reconnected.
constexpr auto kListenerQuiet = std::chrono::seconds(5);
constexpr auto kListenerBound = std::chrono::seconds(5);
// A database that went away (its primary killed, a standby taking over) is tried again on a new
// connection for this long, or until the caller's own deadline if that comes first; then the call
// fails as it does while the database is away. Between tries a pause that doubles, from the first
// to the last: the first try again is at once, as most often only an idle connection was dropped.
constexpr auto kRetryFor = std::chrono::seconds(5);
constexpr auto kFirstPause = std::chrono::milliseconds(50);
constexpr auto kLongestPause = std::chrono::milliseconds(1000);
// What the caller's deadline leaves for the answer to reach it after the store gives up.
constexpr auto kAnswerMargin = std::chrono::milliseconds(100);

const SqlDialect kDialect{
    // clock_timestamp() moves within a transaction, as the other backend's clock does.
    "(extract(epoch FROM clock_timestamp()) * 1000)::bigint",
    // Texts bind as bytes: the parameter is text first, then read as JSON.
    "SELECT CAST(value AS integer) AS value FROM json_array_elements_text(CAST(CAST(? AS text) AS json)) AS value",
    // Whatever the database's collation.
    " COLLATE \"C\"",
    // Another instance's transaction may read the same rows meanwhile.
    " FOR UPDATE",
};

} // namespace

// A connection taken from the pool for one call, given back when the call is over. Without a
// connection (a new one could not be made) it still holds its place in the pool until then.
class PostgresDatabase::Lease
{
public:
    Lease(PostgresDatabase& db, std::unique_ptr<PostgresConnection> connection)
        : m_db(db), m_connection(std::move(connection))
    {
    }
    ~Lease() { m_db.release(std::move(m_connection)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    PostgresConnection& operator*() const { return *m_connection; }
    PostgresConnection* operator->() const { return m_connection.get(); }

private:
    PostgresDatabase& m_db;
    std::unique_ptr<PostgresConnection> m_connection;
};

PostgresDatabase::PostgresDatabase(const std::string& url) : m_url(url) {}

PostgresDatabase::~PostgresDatabase()
{
    m_stopping = true;
    if (m_listening.joinable())
        m_listening.join();
}

const SqlDialect& PostgresDatabase::dialect() const
{
    return kDialect;
}

std::unique_ptr<PostgresConnection> PostgresDatabase::connect()
{
    auto connection = std::make_unique<PostgresConnection>(m_url);
    m_reached = true;
    std::lock_guard lock(m_poolMutex);
    m_backends.insert(connection->backend());
    reached(*connection);
    return connection;
}

void PostgresDatabase::reached(const PostgresConnection& connection)
{
    // The caller holds m_poolMutex.
    if (!m_server.empty() && connection.server() != m_server)
        DatabaseCounters::process().failedOver();
    m_server = connection.server();
}

PostgresDatabase::Lease PostgresDatabase::acquire()
{
    std::unique_lock lock(m_poolMutex);
    if (!m_poolFree.wait_for(lock, kPoolWait, [this] { return !m_idle.empty() || m_open < kMaxConnections; }))
        throw StoreError("database " + name() + ": every connection stayed busy for " +
                         std::to_string(kPoolWait.count()) + " s");
    if (!m_idle.empty()) {
        std::unique_ptr<PostgresConnection> connection = std::move(m_idle.back());
        m_idle.pop_back();
        return Lease(*this, std::move(connection));
    }
    ++m_open;
    lock.unlock();
    try {
        return Lease(*this, connect());
    } catch (...) {
        release(nullptr); // its place in the pool
        throw;
    }
}

void PostgresDatabase::release(std::unique_ptr<PostgresConnection> connection)
{
    {
        std::lock_guard lock(m_poolMutex);
        if (connection && connection->reusable()) {
            m_idle.push_back(std::move(connection));
        } else {
            if (connection)
                m_backends.erase(connection->backend());
            --m_open;
        }
    }
    m_poolFree.notify_one();
}

// The tries of one call against a database that went away: until kRetryFor or the caller's
// deadline, whichever comes first.
class PostgresDatabase::Retry
{
public:
    explicit Retry(PostgresDatabase& db)
        : m_db(db), m_giveUpAt(std::min(SteadyClock::now() + kRetryFor, lastChance(CallDeadline::current())))
    {
    }

    // After a try that lost its connection: false when no other try fits (the caller throws what
    // the last one met), else true after the pause before the next.
    bool again()
    {
        // The idle connections are most likely to the server that went away as well.
        m_db.dropIdle();
        // A database never reached is a wrong URL or one not there yet, not one that went away:
        // the start and the commands say so at once.
        if (!m_db.m_reached)
            return false;
        const auto pause = m_tries == 0 ? SteadyClock::duration::zero() : m_pause;
        if (m_tries > 0)
            m_pause = std::min<SteadyClock::duration>(m_pause * 2, kLongestPause);
        if (SteadyClock::now() + pause >= m_giveUpAt)
            return false;
        ++m_tries;
        ++m_db.m_reconnects;
        DatabaseCounters::process().reconnected();
        std::this_thread::sleep_for(pause);
        return true;
    }

private:
    static SteadyClock::time_point lastChance(SteadyClock::time_point deadline)
    {
        return deadline == SteadyClock::time_point::max() ? deadline : deadline - kAnswerMargin;
    }

    PostgresDatabase& m_db;
    const SteadyClock::time_point m_giveUpAt;
    int m_tries = 0;
    SteadyClock::duration m_pause = kFirstPause;
};

void PostgresDatabase::dropIdle()
{
    std::vector<std::unique_ptr<PostgresConnection>> dropped;
    {
        std::lock_guard lock(m_poolMutex);
        dropped.swap(m_idle);
        for (const auto& connection : dropped)
            m_backends.erase(connection->backend());
        m_open -= int(dropped.size());
    }
    m_poolFree.notify_all();
}

void PostgresDatabase::read(const Body& body)
{
    Retry retry(*this);
    for (;;) {
        try {
            Lease lease = acquire();
            body(*lease);
            return;
        } catch (const ConnectionLost&) {
            // Reading again is safe.
            if (!retry.again())
                throw;
        }
    }
}

void PostgresDatabase::write(Commit commit, const Body& body)
{
    Retry retry(*this);
    for (;;) {
        bool committing = false;
        try {
            Lease lease = acquire();
            try {
                lease->begin(commit);
                body(*lease);
                committing = true;
                lease->commit();
                return;
            } catch (...) {
                lease->rollback();
                throw;
            }
        } catch (const ConnectionLost& e) {
            // Whether a commit that was sent took effect cannot be known: it is not made twice. The
            // caller fails; what it retries (a rating by its id) finds what the commit did.
            if (committing)
                throw StoreError(std::string(e.what()) + " (whether the last change was stored is not known)");
            // Nothing was changed: the whole transaction again, on a new connection.
            if (!retry.again())
                throw;
        }
    }
}

void PostgresDatabase::backup(const std::string&)
{
    throw StoreError("back up a PostgreSQL database with pg_dump");
}

std::unique_ptr<PostgresConnection> PostgresDatabase::listener()
{
    auto connection = std::make_unique<PostgresConnection>(m_url, kListenerBound);
    connection->simple("LISTEN vantrel_site_changes; LISTEN vantrel_site_events");
    std::lock_guard lock(m_poolMutex);
    reached(*connection);
    return connection;
}

void PostgresDatabase::listen()
{
    constexpr int kWakeMs = 200; // how soon the thread sees that the store closes
    auto heardAt = SteadyClock::now();
    while (!m_stopping) {
        if (!m_listener) {
            try {
                m_listener = listener();
                DatabaseCounters::process().reconnected();
                heardAt = SteadyClock::now();
                ++m_reconnects;
                // Whatever happened while nobody listened: the counter moves, the events are read
                // again from the tables.
                ++m_changes;
                ++m_tokenChanges;
            } catch (const StoreError&) {
                m_listener.reset();
                for (int waited = 0; waited < 1000 && !m_stopping; waited += kWakeMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kWakeMs));
                continue;
            }
            try {
                std::lock_guard dispatch(m_dispatchMutex);
                if (m_resync)
                    m_resync();
            } catch (const std::exception&) {
                // A resync that could not read the states leaves the pages as they were; the next
                // change of each device sets them right.
            }
            continue;
        }
        PGconn* c = m_listener->handle();
        pollfd watch{PQsocket(c), POLLIN, 0};
        const int ready = ::poll(&watch, 1, kWakeMs);
        if (ready <= 0) {
            if (SteadyClock::now() - heardAt < kListenerQuiet)
                continue;
            // A server that went away without a word leaves the socket silent: ask it.
            try {
                m_listener->simple("SELECT 1");
                heardAt = SteadyClock::now();
            } catch (const StoreError&) {
                m_listener.reset();
                continue;
            }
        } else if (!PQconsumeInput(c)) {
            m_listener.reset();
            continue;
        } else {
            heardAt = SteadyClock::now();
        }
        std::lock_guard dispatch(m_dispatchMutex);
        while (PGnotify* notice = PQnotifies(c)) {
            bool own = false;
            {
                std::lock_guard lock(m_poolMutex);
                own = m_backends.count(notice->be_pid) > 0;
            }
            if (!own) {
                if (std::strcmp(notice->relname, kEventChannel) != 0) {
                    ++m_changes;
                    if (std::strcmp(notice->extra, "device_state") != 0 && std::strcmp(notice->extra, "staff") != 0)
                        ++m_tokenChanges;
                } else if (m_heard) {
                    try {
                        m_heard(notice->extra);
                    } catch (const std::exception&) {
                        // The handler's own failure (a database read) is not the listener's: the
                        // next event or resync mends what it missed.
                    }
                }
            }
            PQfreemem(notice);
        }
    }
}

void PostgresDatabase::startListening()
{
    // The caller holds m_listenMutex. A database out of reach fails the first call as any other.
    if (!m_listening.joinable()) {
        m_listener = listener();
        m_listening = std::thread([this] { listen(); });
    }
}

void PostgresDatabase::checkIntegrity() {}

int64_t PostgresDatabase::changeCounter()
{
    std::lock_guard lock(m_listenMutex);
    startListening();
    return m_changes;
}

int64_t PostgresDatabase::tokenCounter()
{
    std::lock_guard lock(m_listenMutex);
    startListening();
    return m_tokenChanges;
}

void PostgresDatabase::subscribe(Store::EventHandler heard, std::function<void()> resync)
{
    const bool listening = bool(heard);
    {
        // Once this returns no earlier handler is running: an empty pair ends the subscription.
        std::lock_guard dispatch(m_dispatchMutex);
        m_heard = std::move(heard);
        m_resync = std::move(resync);
    }
    if (!listening)
        return;
    std::lock_guard lock(m_listenMutex);
    startListening();
}

void PostgresDatabase::publish(const std::string& event)
{
    if (event.size() > Store::kMaxEventBytes)
        throw StoreError("an event of " + std::to_string(event.size()) + " bytes is too long to publish");
    read([&](SqlConnection& c) { c.run("SELECT pg_notify(?, ?)", SqlParams().add(kEventChannel).add(event)); });
}

bool PostgresDatabase::reachable()
{
    // A check under way answers for the callers that come meanwhile: a health check never queues.
    std::unique_lock lock(m_healthMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return m_reachable;
    try {
        if (!m_health || m_health->broken())
            m_health = std::make_unique<PostgresConnection>(m_url, kHealthBound);
        m_health->simple("SELECT 1");
        m_reachable = true;
    } catch (const StoreError&) {
        m_health.reset();
        m_reachable = false;
    }
    return m_reachable;
}

void PostgresDatabase::probeWrite(const std::string& instance, std::chrono::milliseconds bound)
{
    std::lock_guard lock(m_probeMutex);
    const auto seconds = std::max<int64_t>(1, (bound.count() + 999) / 1000);
    try {
        if (!m_probe || m_probe->broken())
            m_probe = std::make_unique<PostgresConnection>(m_url, std::chrono::seconds(seconds));
        const int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        m_probe->run(kHealthProbeSql, SqlParams().add(instance).add(now), {});
    } catch (const StoreError&) {
        m_probe.reset();
        throw;
    }
}
