#pragma once

#include "common/LatencyHistogram.h"
#include "common/MetricsText.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

// The requests a site answers, by route and status, and how long each took: the listener counts
// the request of a lane that names its route (HttpLane::route). Routes are named before the
// listeners start and never after, so that counting takes no lock.
class RequestMetrics
{
public:
    class Route
    {
    public:
        explicit Route(std::string name) : m_name(std::move(name)) {}
        const std::string& name() const { return m_name; }
        // From the request's head read to its reply handed to the connection.
        void answered(unsigned status, std::chrono::nanoseconds elapsed);
        uint64_t count(unsigned status) const;

    private:
        friend class RequestMetrics;
        static constexpr unsigned kFirstStatus = 100;
        static constexpr unsigned kLastStatus = 599;
        const std::string m_name;
        std::array<std::atomic<uint64_t>, kLastStatus - kFirstStatus + 1> m_statuses{};
        LatencyHistogram m_latency;
    };

    // The route of this name, made at the first call (before serving).
    Route& route(const std::string& name);

    // vantrel_http_requests_total{route,code} for every pair seen, and
    // vantrel_http_request_duration_seconds{route} for every route.
    void write(MetricsText& out) const;

private:
    std::deque<Route> m_routes; // a deque: a route's address holds while more are named
};
