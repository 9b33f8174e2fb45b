#pragma once

#include "net/HttpMessage.h"
#include "net/RequestMetrics.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

class Bulkhead;

// GET /metrics on the plain port: the site's figures in Prometheus's text format, for loopback
// and the addresses that --metrics-allow names only; everyone else is told there is no such page,
// so that no figure leaks. A forwarded request is never answered: a balancer in front would make
// every client a loopback one.
class SiteMetrics
{
public:
    static constexpr const char* kPath = "/metrics";

    // What the figures are read from at each scrape; each may be empty.
    struct Sources
    {
        std::function<void(MetricsText&)> devices; // calls and ratings
        std::function<size_t()> pagesOpen;
        std::function<size_t()> pagesPaired;
        std::function<size_t()> boards;
        std::function<bool()> databaseWritable;
        std::vector<const Bulkhead*> queues;
        std::string instance; // the name another instance on the same database knows this one by
        std::string backend;  // sqlite or postgres
    };

    // allowed: addresses (10.1.2.3, ::1) and networks (10.1.0.0/16); empty error when all parse.
    SiteMetrics(const std::vector<std::string>& allowed, std::string& error);

    // Sources are set before serving and not changed after.
    void setSources(Sources sources) { m_sources = std::move(sources); }
    // Where the listeners count each route's requests (HttpLane::route).
    RequestMetrics& requests() { return m_requests; }

    bool admits(const HttpRequest& request) const;
    HttpReply answer(const HttpRequest& request) const;
    std::string text() const;

private:
    using Network = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;
    std::vector<Network> m_allowed;
    RequestMetrics m_requests;
    Sources m_sources;
    const std::chrono::system_clock::time_point m_started = std::chrono::system_clock::now();
};
