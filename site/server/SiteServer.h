#pragma once

#include "net/HttpServer.h"
#include "options/SiteOptions.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>

// The running site: its parts wired together, the routes and listeners in front of them, the
// sweep, and the signals that end it. run() returns the process's exit code.
class SiteServer
{
public:
    explicit SiteServer(SiteOptions options);
    ~SiteServer();
    int run();

    static constexpr const char* kHealthPath = "/healthz";
    static constexpr const char* kLivePath = "/healthz/live";

private:
    struct Parts;
    struct Queues;
    struct RouteNames;
    // A photo the store cannot hand over within this is answered from the copy last read.
    static constexpr std::chrono::milliseconds kPhotoDeadline{500};

    HttpLane laneOf(const HttpRequest& request) const;
    // The parts from the database up; an exit code when one of them cannot be had, else 0.
    int makeParts(boost::asio::io_context& io);
    void addRoutes();

    SiteOptions m_options;
    std::unique_ptr<Parts> m_parts;
    Queues* m_queues = nullptr; // while run() serves
    RouteNames* m_routeNames = nullptr;
};
