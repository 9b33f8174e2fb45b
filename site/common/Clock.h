#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Wall-clock time in milliseconds since the epoch (UTC). Everything the site stores or compares
// with a deadline reads it here, so that tests can move time on instead of waiting it out.
class Clock
{
public:
    int64_t nowMs() const
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() +
               m_offsetMs.load(std::memory_order_relaxed);
    }

    // The test hooks (/test/clock) and the unit tests move time on; nothing else does.
    void advance(int64_t ms) { m_offsetMs.fetch_add(ms, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> m_offsetMs{0};
};
