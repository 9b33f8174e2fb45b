// vantrel-site: the site server, and the administrator's commands on its database.
#include "cli/SiteCommands.h"
#include "common/Log.h"
#include "options/SiteOptions.h"
#include "server/SiteServer.h"

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    // The process holds password hashes and, during a login, a password: no core dumps.
    prctl(PR_SET_DUMPABLE, 0);
    // A helper program (the speech renderer) that exits early must not take the server with it.
    std::signal(SIGPIPE, SIG_IGN);
    // The database holds password and session hashes: what the server and its commands create is
    // theirs and their group's (0640, folders 0750), whatever the caller's umask; a backup 0600.
    umask(027);
    std::vector<std::string> args(argv + 1, argv + argc);
    SiteOptions options;
    std::vector<std::string> positional;
    std::map<std::string, std::string> extra;
    if (const std::string error = parseSiteOptions(args, options, positional, extra); !error.empty()) {
        std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
        return 2;
    }
    if (extra.count("help")) {
        std::fputs(kSiteUsage, stdout);
        return 0;
    }
    if (!positional.empty()) {
        SiteLog::setEnabled(false);
        return runSiteCommand(positional, extra, options);
    }
    if (!extra.empty()) {
        std::fprintf(stderr, "vantrel-site: unknown option --%s (see --help)\n", extra.begin()->first.c_str());
        return 2;
    }
    if (!options.faults.empty() && !options.testHooks) {
        std::fprintf(stderr, "vantrel-site: --fault needs --test-hooks\n");
        return 2;
    }
    if (const std::string error = becomeDataOwner(options.databaseUrl.empty() ? options.dataDir : ""); !error.empty()) {
        std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
        return 1;
    }
    SiteServer server(options);
    return server.run();
}
