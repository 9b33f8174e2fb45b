/*
 * Counts durations into atomic buckets, one per bound plus one above them all, and keeps a
 * nanosecond sum. The Prometheus histogram lines are built only when write is called, by
 * accumulating the buckets in order.
 */
#include "common/LatencyHistogram.h"

#include <algorithm>
#include <string>

void LatencyHistogram::observe(std::chrono::nanoseconds elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // A bound is an upper bound that includes itself ("le").
    const size_t bucket = size_t(std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
    m_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration still counts, in the first bucket, but adds nothing to the sum.
    m_sumNanos.fetch_add(uint64_t(std::max<int64_t>(0, elapsed.count())), std::memory_order_relaxed);
}

uint64_t LatencyHistogram::count() const
{
    uint64_t total = 0;
    for (const auto& bucket : m_buckets)
        total += bucket.load(std::memory_order_relaxed);
    return total;
}

void LatencyHistogram::write(MetricsText& out, std::string_view name, std::string_view labels) const
{
    const std::string bucketName = std::string(name) + "_bucket";
    const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBounds.size(); ++i) {
        cumulative += m_buckets[i].load(std::memory_order_relaxed);
        out.sample(bucketName, prefix + "le=\"" + MetricsText::number(kBounds[i]) + "\"", cumulative);
    }
    // The loop above stops at the last bound, so the extra bucket is added only to the +Inf line.
    cumulative += m_buckets.back().load(std::memory_order_relaxed);
    out.sample(bucketName, prefix + "le=\"+Inf\"", cumulative);
    out.sample(std::string(name) + "_sum", labels, double(m_sumNanos.load(std::memory_order_relaxed)) / 1e9);
    out.sample(std::string(name) + "_count", labels, cumulative);
}
