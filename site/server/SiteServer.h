#pragma once

#include "options/SiteOptions.h"

#include <boost/asio/io_context.hpp>

#include <memory>

// The running site: its parts wired together, the routes and listeners in front of them, the
// sweep, and the signals that end it. run() returns the process's exit code.
class SiteServer
{
public:
    explicit SiteServer(SiteOptions options);
    ~SiteServer();
    int run();

private:
    struct Parts;
    // The parts from the database up; an exit code when one of them cannot be had, else 0.
    int makeParts(boost::asio::io_context& io);
    void addRoutes();

    SiteOptions m_options;
    std::unique_ptr<Parts> m_parts;
};
