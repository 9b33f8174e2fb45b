#pragma once

#include <atomic>
#include <cstdint>

// What the operators watch of the database, counted where the store meets it. One set per
// process, as a Prometheus client's default registry is: every backend and every connection of
// the process counts into it, and /metrics reads it.
class DatabaseCounters
{
public:
    static DatabaseCounters& process();

    // A call of the store that ended in a database error (StoreError), whatever the backend.
    void failed() { m_errors.fetch_add(1, std::memory_order_relaxed); }
    // A connection lost and made again (the pool's, the listening one's).
    void reconnected() { m_reconnects.fetch_add(1, std::memory_order_relaxed); }
    // A connection made again reached another server than the one before (a standby promoted,
    // the next host of a multi-host URL).
    void failedOver() { m_failovers.fetch_add(1, std::memory_order_relaxed); }
    // One exchange with the database: a statement sent and its answer read (SQLite: a statement
    // run, which is no network trip but is what each call costs the database).
    void roundTrip() { m_roundTrips.fetch_add(1, std::memory_order_relaxed); }

    uint64_t errors() const { return m_errors.load(std::memory_order_relaxed); }
    uint64_t reconnects() const { return m_reconnects.load(std::memory_order_relaxed); }
    uint64_t failovers() const { return m_failovers.load(std::memory_order_relaxed); }
    uint64_t roundTrips() const { return m_roundTrips.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_errors{0};
    std::atomic<uint64_t> m_reconnects{0};
    std::atomic<uint64_t> m_failovers{0};
    std::atomic<uint64_t> m_roundTrips{0};
};
