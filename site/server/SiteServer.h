#pragma once

#include "options/SiteOptions.h"

#include <memory>

// The running site: the database, the services behind the one HTTP port, the sweep timer, and
// the signals that end it. run() returns the process's exit code.
class SiteServer
{
public:
    explicit SiteServer(SiteOptions options);
    ~SiteServer();
    int run();

private:
    struct Parts;
    SiteOptions m_options;
    std::unique_ptr<Parts> m_parts;
};
