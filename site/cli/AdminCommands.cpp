/*
 * Carries out the admin subcommands that add, list, enable, disable and set the password of the
 * accounts of the manager's pages. adminCommand checks the verb and its options, drops to the data
 * folder's owner through becomeDataOwner, opens the store and hands off to run, which does the
 * work and prints one line per outcome. A password is read by readPassword, hashed with
 * PasswordHash::make and wiped, so only its hash reaches the store. Usage mistakes return 2,
 * refusals and failures 1, and success 0.
 */
#include "cli/AdminCommands.h"

#include "cli/SiteCommands.h"
#include "staff/PasswordHash.h"
#include "store/Store.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Counted in bytes, not characters: a name of 22 three-byte UTF-8 characters is 66 bytes and is
// refused.
constexpr size_t kMaxNameBytes = 64;

// Prints the message with a pointer to --help and returns 2, the exit code of a usage mistake, so
// callers can return its result directly.
int usage(const std::string& message)
{
    std::fprintf(stderr, "vantrel-site: %s (see --help)\n", message.c_str());
    return 2;
}

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Any byte below 0x21 (space and the control characters) or equal to 0x7f fails; bytes from 0x80
// up pass, so UTF-8 names are accepted.
bool validName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    for (const unsigned char c : name)
        if (c < 0x21 || c == 0x7f)
            return false;
    return true;
}

// The hash of a password read from standard input; empty when none was given.
std::string askPassword(bool& ok)
{
    std::string password;
    // With confirm set, a password typed on a terminal is asked twice and must match.
    ok = readPassword(password, true);
    if (!ok)
        return {};
    // ok is cleared here too, so callers test ok alone and never store the hash of an empty
    // password.
    if (password.empty()) {
        std::fprintf(stderr, "vantrel-site: the password is empty; nothing changed\n");
        ok = false;
        return {};
    }
    std::string hash = PasswordHash::make(password);
    // The clear text is wiped as soon as it is hashed; only the hash leaves this function.
    sodium_memzero(password.data(), password.size());
    return hash;
}

int run(const std::string& verb, const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
        Store& store)
{
    // list is handled before the name check, so it takes no name and any further words are
    // ignored.
    if (verb == "list") {
        std::printf("%-24s %-7s %-9s %s\n", "name", "role", "state", "added");
        for (const AdminAccount& a : store.listAdminAccounts()) {
            // createdAt is in milliseconds; dividing by 1000 gives the seconds that strftime
            // needs, shown in the machine's local zone.
            const std::time_t seconds = std::time_t(a.createdAt / 1000);
            char added[32] = "";
            std::strftime(added, sizeof added, "%Y-%m-%d %H:%M", std::localtime(&seconds));
            std::printf("%-24s %-7s %-9s %s\n", a.name.c_str(), adminRoleName(a.role),
                        a.enabled ? "enabled" : "disabled", added);
        }
        return 0;
    }
    // Every other verb takes exactly three words: admin, the verb and the account name.
    if (words.size() != 3)
        return usage("admin " + verb + " needs one account name");
    const std::string& name = words[2];
    if (verb == "add") {
        if (!validName(name))
            return usage("an account name is 1 to 64 bytes without spaces");
        AdminAccount account;
        account.name = name;
        // The first account manages the site; later ones only look unless told otherwise.
        account.role = store.listAdminAccounts().empty() ? AdminRole::Admin : AdminRole::Viewer;
        // --role replaces the default in either case, so even the first account can be made a
        // viewer.
        if (const auto it = extra.find("role"); it != extra.end()) {
            const std::optional<AdminRole> role = adminRoleFromName(it->second);
            if (!role)
                return usage("--role must be admin or viewer");
            account.role = *role;
        }
        // This check comes after the role check, so a bad --role is reported as a usage mistake
        // (2) even for a name that already exists.
        if (store.findAdminAccount(name)) {
            std::fprintf(stderr, "vantrel-site: the account %s exists already\n", name.c_str());
            return 1;
        }
        bool ok = false;
        // The password is asked for only after every other check has passed, so a refused command
        // never prompts.
        account.passwordHash = askPassword(ok);
        if (!ok)
            return 1;
        account.createdAt = nowMs();
        store.addAdminAccount(account);
        std::printf("added %s (%s)\n", name.c_str(), adminRoleName(account.role));
        return 0;
    }
    // passwd, disable and enable all act on an existing account, so it is looked up once for all
    // three.
    if (!store.findAdminAccount(name)) {
        std::fprintf(stderr, "vantrel-site: no account %s\n", name.c_str());
        return 1;
    }
    if (verb == "passwd") {
        bool ok = false;
        const std::string hash = askPassword(ok);
        if (!ok)
            return 1;
        store.setAdminPasswordHash(name, hash);
        std::printf("password of %s changed; its logins are ended\n", name.c_str());
        return 0;
    }
    if (verb == "disable" || verb == "enable") {
        store.setAdminEnabled(name, verb == "enable");
        std::printf("%s %s\n", name.c_str(), verb == "enable" ? "enabled" : "disabled; its logins are ended");
        return 0;
    }
    return usage("unknown admin command " + verb);
}

} // namespace

// words[0] is admin and words[1] the verb; a missing verb becomes empty and fails the verb check
// below.
int adminCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
                 const SiteOptions& options)
{
    const std::string verb = words.size() > 1 ? words[1] : "";
    // The only option any admin verb accepts is --role, and only together with add.
    for (const auto& [key, value] : extra)
        if (key != "role" || verb != "add")
            return usage("unknown option --" + key + " for admin " + verb);
    if (verb != "add" && verb != "passwd" && verb != "disable" && verb != "enable" && verb != "list")
        return usage("unknown admin command " + verb);
    // With a database URL the data folder is not used, so an empty path is passed and the process
    // keeps its ids.
    if (const std::string error = becomeDataOwner(options.databaseUrl.empty() ? options.dataDir : ""); !error.empty()) {
        std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
        return 1;
    }
    try {
        // The third field is true only for add, in the place where runSiteCommand passes whether a
        // command may create the database.
        std::unique_ptr<Store> store = openStore({options.dataDir, options.databaseUrl, verb == "add"});
        return run(verb, words, extra, *store);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-site: %s\n", e.what());
        return 1;
    }
}
