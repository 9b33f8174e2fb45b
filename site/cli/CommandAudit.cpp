/*
 * Builds the audit entries that command-line changes add to the store: the time, the operator, the
 * fixed address kAddress, an action and a detail, plus the way branch lists are written in them.
 */
#include "cli/CommandAudit.h"

#include "store/Store.h"

#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

std::string CommandAudit::operatorName()
{
    // getuid is the real user, which stays the same when DataOwner switches only the effective
    // ids.
    const uid_t uid = getuid();
    std::string name = std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        name = found->pw_name;
    // Only root's word on who ran sudo counts: anyone else could set the variable.
    if (const char* sudoUser = std::getenv("SUDO_USER"); uid == 0 && sudoUser && *sudoUser)
        name = std::string(sudoUser) + "（sudo）";
    return name;
}

void CommandAudit::record(Store& store, const std::string& action, const std::string& detail)
{
    using namespace std::chrono;
    const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    store.appendAudit({0, now, operatorName(), kAddress, action, detail});
}

std::string CommandAudit::branchesText(const std::vector<std::string>& branches)
{
    // An empty list stands for every branch.
    if (branches.empty())
        return "全部机构";
    std::string text;
    for (const std::string& branch : branches)
        text += (text.empty() ? "" : "、") + branch;
    return text;
}
