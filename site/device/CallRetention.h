#pragma once

#include <cstdint>

class Clock;
class Store;

// The call events are kept for a number of days: older ones are purged, at most once an hour.
class CallRetention
{
public:
    // days 0: every event is kept.
    CallRetention(Store& store, Clock& clock, int days) : m_store(store), m_clock(clock), m_days(days) {}

    // From the server's sweep, one call at a time.
    void sweep();

private:
    static constexpr int64_t kEveryMs = 3600 * 1000;

    Store& m_store;
    Clock& m_clock;
    const int m_days;
    int64_t m_lastPurge = 0;
};
