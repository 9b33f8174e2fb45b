/*
 * Counts the requests each route answers, in one atomic slot per status from 100 to 599, and
 * writes those counts and each route's latency histogram as metrics text. route() finds or appends
 * a named Route before serving. answered() then bumps a slot and records the elapsed time. write()
 * emits the counter family for all routes, then the histogram family.
 */
#include "net/RequestMetrics.h"

void RequestMetrics::Route::answered(unsigned status, std::chrono::nanoseconds elapsed)
{
    // A status outside 100..599 is counted as 500. For example, 42 lands in slot 500 - 100 = 400.
    if (status < kFirstStatus || status > kLastStatus)
        status = 500; // a handler's nonsense status goes out as Beast writes it; it counts as a fault
    // Relaxed order is enough because each slot is a standalone tally and no other data is
    // published with it.
    m_statuses[status - kFirstStatus].fetch_add(1, std::memory_order_relaxed);
    m_latency.observe(elapsed);
}

uint64_t RequestMetrics::Route::count(unsigned status) const
{
    if (status < kFirstStatus || status > kLastStatus)
        return 0;
    return m_statuses[status - kFirstStatus].load(std::memory_order_relaxed);
}

RequestMetrics::Route& RequestMetrics::route(const std::string& name)
{
    // A linear search means repeating a name returns the same Route rather than adding a
    // duplicate.
    for (Route& route : m_routes) {
        if (route.name() == name)
            return route;
    }
    return m_routes.emplace_back(name);
}

void RequestMetrics::write(MetricsText& out) const
{
    out.family("vantrel_http_requests_total", "counter", "HTTP requests answered, by route and status code.");
    for (const Route& route : m_routes) {
        for (unsigned status = Route::kFirstStatus; status <= Route::kLastStatus; ++status) {
            // Only route and code pairs with a nonzero count produce a sample.
            if (const uint64_t n = route.count(status))
                out.sample("vantrel_http_requests_total", {{"route", route.name()}, {"code", std::to_string(status)}},
                           n);
        }
    }
    out.family("vantrel_http_request_duration_seconds", "histogram",
               "From a request's head read to its reply handed to the connection, by route.");
    for (const Route& route : m_routes)
        route.m_latency.write(out, "vantrel_http_request_duration_seconds",
                              MetricsText::labelText({{"route", route.name()}}));
}
