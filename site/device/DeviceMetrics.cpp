/*
 * Counts device protocol calls in a table of atomic counters, one row per served method plus a
 * last row for any other method, and one column per result code. It also counts stored ratings as
 * in time or late, and writes both tables as counter families to MetricsText. called and
 * ratingStored add to the tables, calls and ratings read single cells, and write reads all of
 * them.
 */
#include "device/DeviceMetrics.h"

#include <algorithm>
#include <string>

size_t DeviceMetrics::methodIndex(std::string_view method)
{
    // A method not in kDeviceMethods makes find return end, so its index is kDeviceMethods.size(),
    // the last row, which write labels "other".
    return size_t(std::find(kDeviceMethods.begin(), kDeviceMethods.end(), method) - kDeviceMethods.begin());
}

size_t DeviceMetrics::resultIndex(int code)
{
    if (code >= 0 && code <= kLastCode)
        return size_t(code);
    // For example, code 5 gives column 5, kBusy gives 12, and 42 or -7 gives 13.
    return code == kBusy ? kLastCode + 1 : kLastCode + 2;
}

void DeviceMetrics::called(std::string_view method, int code)
{
    m_calls[methodIndex(method)][resultIndex(code)].fetch_add(1, std::memory_order_relaxed);
}

void DeviceMetrics::ratingStored(bool late)
{
    m_ratings[late ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

uint64_t DeviceMetrics::calls(std::string_view method, int code) const
{
    return m_calls[methodIndex(method)][resultIndex(code)].load(std::memory_order_relaxed);
}

uint64_t DeviceMetrics::ratings(bool late) const
{
    return m_ratings[late ? 1 : 0].load(std::memory_order_relaxed);
}

void DeviceMetrics::write(MetricsText& out) const
{
    out.family("vantrel_device_calls_total", "counter",
               "Device protocol calls answered, by method and result: the reply's code, busy, or other.");
    for (size_t m = 0; m < kMethods; ++m) {
        const std::string_view method = m < kDeviceMethods.size() ? kDeviceMethods[m] : "other";
        for (size_t r = 0; r < kResults; ++r) {
            const uint64_t n = m_calls[m][r].load(std::memory_order_relaxed);
            // Empty cells are skipped, so only pairs that were seen appear, while both rating
            // samples are always written.
            if (n == 0)
                continue;
            // Maps the column back to the label that resultIndex chose: a number, "busy" or
            // "other".
            const std::string result = r <= size_t(kLastCode) ? std::to_string(r)
                                       : r == kLastCode + 1   ? "busy"
                                                              : "other";
            out.sample("vantrel_device_calls_total", {{"method", method}, {"result", result}}, n);
        }
    }
    out.family(
        "vantrel_ratings_stored_total", "counter",
        "Ratings stored by this instance; late: pressed in time but arrived after the grace, not counted in reports.");
    out.sample("vantrel_ratings_stored_total", {{"late", "false"}}, ratings(false));
    out.sample("vantrel_ratings_stored_total", {{"late", "true"}}, ratings(true));
}
