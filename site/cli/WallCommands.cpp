/*
 * Runs the wall subcommands against the Store. list prints a table of the walls. revoke marks a
 * wall revoked at the current time. add stores a new wall with the hash of a fresh token and
 * prints that token inside the URL for the wall's screen. Both add and revoke leave an audit
 * record through CommandAudit. Argument errors return 2, a failed revoke returns 1 and success
 * returns 0.
 */
#include "cli/WallCommands.h"

#include "cli/AccountCommands.h"
#include "cli/CommandAudit.h"
#include "pairing/Pairing.h"
#include "store/Store.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Every argument mistake in this file goes through here, so they all exit with code 2.
int usage(const std::string& message)
{
    std::fprintf(stderr, "vantrel-site: %s (see --help)\n", message.c_str());
    return 2;
}

// Turns milliseconds since the epoch into year-month-day hours:minutes in the host's local time
// zone. Seconds are dropped.
std::string dateText(int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

} // namespace

int wallCommand(const std::vector<std::string>& words, const std::string* branches, const std::string& siteAddress,
                Store& store)
{
    const std::string verb = words.size() > 1 ? words[1] : "";
    if (verb == "list") {
        if (words.size() != 2)
            return usage("wall list takes no argument");
        std::printf("%-24s %-16s %-16s %s\n", "name", "added", "state", "branches");
        for (const Wall& w : store.listWalls())
            std::printf("%-24s %-16s %-16s %s\n", w.name.c_str(), dateText(w.createdAt).c_str(),
                        w.revokedAt ? ("revoked " + dateText(w.revokedAt)).c_str() : "in use",
                        branchesText(w.branches).c_str());
        return 0;
    }
    // list has already returned above, so only add and revoke get past this check. A bare "wall"
    // arrives here with an empty verb and is reported as an unknown command.
    if (verb != "add" && verb != "revoke")
        return usage("unknown wall command " + verb);
    if (words.size() != 3)
        return usage("wall " + verb + " needs one wall name");
    const std::string& name = words[2];
    if (branches && verb != "add")
        return usage("--branch is for wall add");
    using namespace std::chrono;
    const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (verb == "revoke") {
        if (!store.revokeWall(name, now)) {
            std::fprintf(stderr, "vantrel-site: no wall %s in use\n", name.c_str());
            return 1;
        }
        CommandAudit::record(store, "wall_revoke", name);
        std::printf("wall %s revoked; its page says so within seconds\n", name.c_str());
        return 0;
    }
    if (!validName(name))
        return usage("a wall name is 1 to 64 bytes without spaces");
    // A revokedAt of 0 marks the wall as in use, which is the value list tests.
    Wall wall{name, {}, now, 0};
    if (branches)
        if (const std::string error = parseBranches(*branches, wall.branches); !error.empty())
            return usage(error);
    // Only the token's hash goes into the store. The token itself appears once, in the line
    // printed below, and list never shows it.
    const std::string token = Pairing::newToken();
    store.addWall(wall, Pairing::secretHash(token));
    CommandAudit::record(store, "wall_add", name + " " + CommandAudit::branchesText(wall.branches));
    noteUnknownBranches(store, wall.branches);
    // After the #: a browser never sends it, so that no log or proxy on the way sees the token.
    std::printf("wall %s added (%s)\n", name.c_str(), branchesText(wall.branches).c_str());
    std::printf("open on the wall's screen: %s/admin/wall#%s\n", siteAddress.c_str(), token.c_str());
    return 0;
}
