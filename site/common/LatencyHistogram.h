#pragma once

#include "common/MetricsText.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

// Durations counted into fixed buckets, for a Prometheus histogram: observing is a few relaxed
// atomic additions and no lock, so that it may stand on every request's path.
class LatencyHistogram
{
public:
    // Upper bounds in seconds: from a reply made in memory to a device call's whole deadline.
    static constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,    0.25,  0.5,    1,     2.5,  5,     10};

    void observe(std::chrono::nanoseconds elapsed);

    // The family's _bucket (cumulative, +Inf last), _sum and _count lines under these labels
    // (as MetricsText::labelText makes them). The count is the +Inf bucket's, so the two agree
    // however the observations interleave with the reading.
    void write(MetricsText& out, std::string_view name, std::string_view labels) const;

    uint64_t count() const;

private:
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> m_buckets{}; // the last: above every bound
    std::atomic<uint64_t> m_sumNanos{0};
};
