/*
 * Carries out the site tool's admin commands: list, add, passwd, disable, enable, role and
 * branches. accountCommand rejects options that do not belong to the verb and verbs it does not
 * know, calls DataOwner::actAs, opens the store and hands over to run. run checks every typed
 * value before it looks up the account, then changes the store, writes an audit entry through
 * CommandAudit and prints the outcome. validName, parseBranches, branchesText and
 * noteUnknownBranches sit outside the unnamed namespace, so other files can link to them. Usage
 * mistakes exit with 2, failures and store exceptions with 1.
 */
#include "cli/AccountCommands.h"

#include "cli/CommandAudit.h"

#include "cli/DataOwner.h"
#include "cli/SiteCommands.h"
#include "staff/PasswordHash.h"
#include "store/Store.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

namespace {

// A limit in bytes, so a UTF-8 name reaches it with fewer characters.
constexpr size_t kMaxNameBytes = 64;

// Exit status 2 marks a usage error, apart from 1 for a failed action.
int usage(const std::string& message)
{
    std::fprintf(stderr, "vantrel-site: %s (see --help)\n", message.c_str());
    return 2;
}

// Milliseconds since the Unix epoch; list divides createdAt by 1000 to get seconds back.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

bool validName(const std::string& name)
{
    // A byte at or below 0x20, or DEL, is refused, while bytes of 0x80 and above are allowed so
    // that UTF-8 names pass; "li si" fails on its space.
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    for (const unsigned char c : name)
        if (c < 0x21 || c == 0x7f)
            return false;
    return true;
}

constexpr size_t kMaxBranchBytes = 32;

// "0001,0002" as the account's branches, sorted and each once; an error text for people when one
// is empty or not a code.
std::string parseBranches(const std::string& list, std::vector<std::string>& out)
{
    out.clear();
    size_t start = 0;
    // Using <= means the piece after the last comma is also handled. For "0001,0002": find gives
    // 4, so "0001" is taken and start becomes 5; the next find gives npos, clamped to 9, so "0002"
    // is taken and start becomes 10, which ends the loop. An empty list or a trailing comma yields
    // an empty piece and an error.
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string branch = list.substr(start, end - start);
        if (branch.empty())
            return "an empty branch code in " + list;
        if (branch.size() > kMaxBranchBytes)
            return "a branch code is at most 32 bytes: " + branch;
        for (const unsigned char c : branch)
            if (c < 0x21 || c == 0x7f)
                return "a branch code has no spaces or control characters: " + branch;
        out.push_back(branch);
        start = end + 1;
    }
    // Sorting and then erasing adjacent duplicates turns "0002,0001,0002" into 0001, 0002.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return {};
}

std::string branchesText(const std::vector<std::string>& branches)
{
    // An empty list means the account is not limited to branches.
    if (branches.empty())
        return "all branches";
    std::string text;
    for (const std::string& branch : branches)
        text += (text.empty() ? "" : ",") + branch;
    return text;
}

// A typed branch code that no staff member or device carries is most likely a typing mistake.
void noteUnknownBranches(Store& store, const std::vector<std::string>& branches)
{
    // Collects the branch codes found on staff members and devices; unknown codes only produce a
    // note on stderr, and the change stands.
    std::set<std::string> known;
    for (const StaffMember& m : store.listStaff())
        known.insert(m.branch);
    for (const Device& d : store.listDevices())
        known.insert(d.branch);
    for (const std::string& branch : branches)
        if (!known.count(branch))
            std::fprintf(stderr, "vantrel-site: note: no staff member or device has the branch %s yet\n",
                         branch.c_str());
}

namespace {

// The hash of a password read from standard input; empty when none was given.
std::string askPassword(bool& ok, int minimum)
{
    std::string password;
    ok = readPassword(password, true);
    if (!ok)
        return {};
    // An empty line is refused here with its own message; longEnough applies the configured
    // minimum.
    if (password.empty()) {
        std::fprintf(stderr, "vantrel-site: the password is empty; nothing changed\n");
        ok = false;
        return {};
    }
    if (!longEnough(password, minimum)) {
        ok = false;
        return {};
    }
    std::string hash = PasswordHash::make(password);
    // The plain password is wiped from memory once its hash exists.
    sodium_memzero(password.data(), password.size());
    return hash;
}

int run(const std::string& verb, const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
        Store& store, int minimum)
{
    // list takes no account name; creation times are shown in local time, to the minute.
    if (verb == "list") {
        std::printf("%-24s %-7s %-9s %-16s %s\n", "name", "role", "state", "added", "branches");
        for (const AdminAccount& a : store.listAdminAccounts()) {
            const std::time_t seconds = std::time_t(a.createdAt / 1000);
            char added[32] = "";
            std::strftime(added, sizeof added, "%Y-%m-%d %H:%M", std::localtime(&seconds));
            std::printf("%-24s %-7s %-9s %-16s %s\n", a.name.c_str(), adminRoleName(a.role),
                        a.enabled ? "enabled" : "disabled", added, branchesText(a.branches).c_str());
        }
        return 0;
    }
    // words holds "admin", the verb, the name, then a role or branch list where one is needed:
    // "admin role bob viewer" has 4 words. With --all-branches, branches needs only 3 words and
    // its list stays empty.
    const size_t wanted = verb == "role" || (verb == "branches" && !extra.count("all-branches")) ? 4 : 3;
    if (words.size() != wanted)
        return usage(wanted == 4 ? "admin " + verb + " needs an account name and " +
                                       (verb == "role" ? "a role" : "a list of branches (or --all-branches)")
                                 : "admin " + verb + " needs one account name");
    const std::string& name = words[2];
    if (verb == "add") {
        if (!validName(name))
            return usage("an account name is 1 to 64 bytes without spaces");
        AdminAccount account;
        account.name = name;
        // The first account manages the site; later ones only look unless told otherwise.
        account.role = store.listAdminAccounts().empty() ? AdminRole::Admin : AdminRole::Viewer;
        // An explicit --role replaces the default chosen above.
        if (const auto it = extra.find("role"); it != extra.end()) {
            const std::optional<AdminRole> role = adminRoleFromName(it->second);
            if (!role)
                return usage("--role must be admin or viewer");
            account.role = *role;
        }
        if (const auto it = extra.find("branch"); it != extra.end())
            if (const std::string error = parseBranches(it->second, account.branches); !error.empty())
                return usage(error);
        // This check comes after the typed values are validated and before the password is asked
        // for, so nobody types a password for an account that cannot be added.
        if (store.findAdminAccount(name)) {
            std::fprintf(stderr, "vantrel-site: the account %s exists already\n", name.c_str());
            return 1;
        }
        bool ok = false;
        account.passwordHash = askPassword(ok, minimum);
        if (!ok)
            return 1;
        account.createdAt = nowMs();
        store.addAdminAccount(account);
        CommandAudit::record(store, "admin_add",
                             name + " " + (account.role == AdminRole::Admin ? "管理员" : "查看者") + " " +
                                 CommandAudit::branchesText(account.branches));
        noteUnknownBranches(store, account.branches);
        std::printf("added %s (%s, %s)\n", name.c_str(), adminRoleName(account.role),
                    branchesText(account.branches).c_str());
        return 0;
    }
    // Checked before the account is looked up, so that a mistyped value says so in any case.
    std::optional<AdminRole> role;
    std::vector<std::string> branches;
    // The assignment sets role and tests it in one step; the later role branch relies on it being
    // set.
    if (verb == "role" && !(role = adminRoleFromName(words[3])))
        return usage("the role must be admin or viewer");
    // When wanted is 3 (--all-branches), branches stays empty, which stores no branch limit.
    if (verb == "branches" && wanted == 4)
        if (const std::string error = parseBranches(words[3], branches); !error.empty())
            return usage(error);
    if (!store.findAdminAccount(name)) {
        std::fprintf(stderr, "vantrel-site: no account %s\n", name.c_str());
        return 1;
    }
    if (verb == "passwd") {
        bool ok = false;
        const std::string hash = askPassword(ok, minimum);
        if (!ok)
            return 1;
        store.setAdminPasswordHash(name, hash);
        CommandAudit::record(store, "admin_password", name);
        std::printf("password of %s changed; its logins are ended\n", name.c_str());
        return 0;
    }
    if (verb == "disable" || verb == "enable") {
        // The verb itself gives the new state: true for enable, false for disable.
        store.setAdminEnabled(name, verb == "enable");
        CommandAudit::record(store, "admin_" + verb, name);
        std::printf("%s %s\n", name.c_str(), verb == "enable" ? "enabled" : "disabled; its logins are ended");
        return 0;
    }
    if (verb == "role") {
        store.setAdminRole(name, *role);
        CommandAudit::record(store, "admin_role", name + " " + (*role == AdminRole::Admin ? "管理员" : "查看者"));
        std::printf("%s is now %s; its logins are ended\n", name.c_str(), adminRoleName(*role));
        return 0;
    }
    if (verb == "branches") {
        store.setAdminBranches(name, branches);
        CommandAudit::record(store, "admin_branches", name + " " + CommandAudit::branchesText(branches));
        noteUnknownBranches(store, branches);
        std::printf("%s now reaches %s; its logins are ended\n", name.c_str(), branchesText(branches).c_str());
        return 0;
    }
    return usage("unknown admin command " + verb);
}

} // namespace

int accountCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
                   const SiteOptions& options)
{
    // A bare "admin" gives an empty verb, which the verb check below reports as unknown.
    const std::string verb = words.size() > 1 ? words[1] : "";
    // --role and --branch are accepted only with add, and --all-branches only with branches; any
    // other option stops the command.
    for (const auto& [key, value] : extra)
        if (!((key == "role" || key == "branch") && verb == "add") && !(key == "all-branches" && verb == "branches"))
            return usage("unknown option --" + key + " for admin " + verb);
    if (verb != "add" && verb != "passwd" && verb != "disable" && verb != "enable" && verb != "list" &&
        verb != "role" && verb != "branches")
        return usage("unknown admin command " + verb);
    // The data directory is passed only when no database URL is set; otherwise an empty string is
    // passed.
    if (const std::string error = DataOwner::actAs(options.databaseUrl.empty() ? options.dataDir : "");
        !error.empty()) {
        std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
        return 1;
    }
    try {
        // The third field of the options is true only for add.
        std::unique_ptr<Store> store = openStore({options.dataDir, options.databaseUrl, verb == "add", {}, printNote});
        return run(verb, words, extra, *store, options.minAdminPasswordLength);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-site: %s\n", e.what());
        return 1;
    }
}
