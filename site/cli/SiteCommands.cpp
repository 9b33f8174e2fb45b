/*
 * Runs the site's command-line management of staff, devices, departments and branches, the rating
 * scale, walls, backups and purges of old call events. runSiteCommand sends admin, export, rollups
 * and tls to their own handlers, sets the options each remaining group accepts, switches the
 * effective ids to the data folder's owner through DataOwner::actAs, opens the store and
 * dispatches by group. Input files are read and output files written inside a DataOwner::Invoker,
 * with root's effective ids again. Changes are logged through CommandAudit, and changes that take
 * a member off duty also publish the new device states.
 */
#include "cli/SiteCommands.h"

#include "cli/AccountCommands.h"
#include "cli/CommandAudit.h"
#include "cli/DataOwner.h"
#include "cli/ReportCommands.h"
#include "cli/StaffImport.h"
#include "cli/TlsCommands.h"
#include "cli/WallCommands.h"
#include "device/DeviceEvent.h"
#include "pairing/Pairing.h"
#include "pairing/QrCode.h"
#include "protocol/DeviceAuth.h"
#include "scale/RatingScale.h"
#include "staff/JpegCheck.h"
#include "staff/PasswordHash.h"
#include "store/StaffFields.h"
#include "store/Store.h"

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// Passed to openStore as the place its notes are printed, so they appear with the same prefix as
// the command's own messages.
void printNote(const std::string& text)
{
    std::fprintf(stderr, "vantrel-site: %s\n", text.c_str());
}

namespace {

int usage(const std::string& message)
{
    std::fprintf(stderr, "vantrel-site: %s (see --help)\n", message.c_str());
    return 2;
}

// Reads the whole file as raw bytes; when the file cannot be opened, error names the path and
// errno's text.
bool readFile(const std::string& path, std::string& out, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out = bytes.str();
    return true;
}

} // namespace

// A line from standard input; on a terminal a prompt without echo, asked twice.
bool readPassword(std::string& password, bool confirm)
{
    // Input that is not a terminal gives one line with any trailing CR or LF removed, so a file
    // saved with Windows line ends gives the same password. There is no confirmation, and when
    // input has ended the password is empty and the result is still true.
    if (!isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, password))
            password.clear();
        while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
            password.pop_back();
        return true;
    }
    // Echo is off only while the line is read. The old settings are restored at once, and a
    // newline is printed because the Enter key was not echoed.
    auto ask = [](const char* prompt, std::string& out) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        termios old{};
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH drops input typed ahead, so keys pressed before the prompt are not taken as
        // part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        const bool ok = bool(std::getline(std::cin, out));
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        std::fprintf(stderr, "\n");
        return ok;
    };
    if (!ask("Password: ", password))
        return false;
    if (confirm) {
        std::string again;
        // A failed second read counts the same as a mismatch, and the second copy is wiped on both
        // paths.
        if (!ask("Password again: ", again) || again != password) {
            sodium_memzero(again.data(), again.size());
            std::fprintf(stderr, "vantrel-site: the passwords differ\n");
            return false;
        }
        sodium_memzero(again.data(), again.size());
    }
    return true;
}

// Counts characters through PasswordHash::characters, not bytes, and wipes a password that is too
// short, so the caller only needs to return.
bool longEnough(std::string& password, int minimum)
{
    if (PasswordHash::characters(password) >= size_t(minimum))
        return true;
    sodium_memzero(password.data(), password.size());
    std::fprintf(stderr, "vantrel-site: a password needs at least %d characters; nothing changed\n", minimum);
    return false;
}

namespace {

// Holds the command's options together with the set its group accepts. extra is held by reference,
// so a Fields must not outlive the map that runSiteCommand received.
struct Fields
{
    const std::map<std::string, std::string>& extra;
    std::set<std::string> allowed;
    // Returns the first option not in allowed, in the map's key order, written as --key; it is
    // empty when every option is allowed.
    std::string unknown() const
    {
        for (const auto& [key, value] : extra)
            if (!allowed.count(key))
                return "--" + key;
        return {};
    }
    const std::string* get(const std::string& key) const
    {
        const auto it = extra.find(key);
        return it == extra.end() ? nullptr : &it->second;
    }
};

// Applies each staff field given as an option to m, trimmed and checked. It returns the English
// text of the first check that fails, and later fields are then left unchanged; an empty result
// means success. When --photo is given, photo receives the checked JPEG bytes.
std::string applyStaffFields(const Fields& f, StaffMember& m, std::string& photo)
{
    for (const StaffFieldInfo& info : StaffFields::all()) {
        // A field whose option name is empty cannot be set from the command line.
        const std::string* given = *info.option ? f.get(info.option) : nullptr;
        if (!given)
            continue;
        const std::string value = StaffFields::trimmed(*given);
        if (const auto problem = StaffFields::check(info.field, value, std::string("--") + info.option))
            return problem->english;
        StaffFields::set(m, info.field, value);
    }
    // A new department code alone: the member takes the name the list has for it.
    if (f.get(StaffFields::of(StaffField::DeptCode).option) && !f.get(StaffFields::of(StaffField::DeptName).option))
        m.deptName.clear();
    // --disabled and --disable both turn the member off; --enable is applied after them, so a
    // command that gives both leaves the member enabled.
    if (f.get("disabled") || f.get("disable"))
        m.enabled = false;
    if (f.get("enable"))
        m.enabled = true;
    if (const auto* v = f.get("photo")) {
        std::string error;
        // The photo is read with root's effective ids, since its path may lie in a folder the data
        // owner cannot read.
        DataOwner::Invoker invoker;
        if (!readFile(*v, photo, error))
            return error;
        if (const std::string problem = JpegCheck::problem(photo); !problem.empty())
            return *v + ": " + problem;
    }
    return {};
}

// Milliseconds since the epoch, shown as the local date and minute in the form YYYY-MM-DD HH:MM.
std::string dateText(int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// Off duty wherever the member is on duty: the server's pages show it at once, on every instance
// of a site that shares its database.
void endDuty(Store& store, const std::string& login)
{
    // Store::endDuty returns the state of each device the member was on duty at, and each state is
    // published as an encoded DeviceEvent.
    for (const DeviceState& state : store.endDuty(login, nowMs()))
        store.publish(DeviceEvent{state.dev, state, {}}.encode());
}

// The width of text on a terminal: a Chinese character takes two columns.
size_t terminalWidth(const std::string& text)
{
    // Counts one column for each ASCII byte and two for each lead byte of a multi-byte sequence,
    // skipping continuation bytes (10xxxxxx). For example, 张三 is two three-byte characters and
    // takes 4 columns.
    size_t width = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            width += c < 0x80 ? 1 : 2;
    return width;
}

// Rows of cells in aligned columns, a space between them.
void printColumns(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // Rows may have different lengths, so widths grows to match the longest row seen so
            // far.
            widths.resize(std::max(widths.size(), row.size()));
            widths[i] = std::max(widths[i], terminalWidth(row[i]));
        }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Every cell except the last is padded to its column's width plus one space; the last
            // cell is not padded, so lines have no trailing spaces.
            if (i + 1 < row.size())
                line += std::string(widths[i] - terminalWidth(row[i]) + 1, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

int staffCommand(const std::vector<std::string>& words, const Fields& f, Store& store, const SiteOptions& options)
{
    // The site's minimum password length, used both by import and by add and passwd.
    const int minimum = options.minStaffPasswordLength;
    const std::string verb = words.size() > 1 ? words[1] : "";
    if (verb == "list") {
        if (words.size() != 2)
            return usage("staff list takes no argument");
        // A column per field of the record, headed by its CSV column, then the photo and the password.
        std::vector<std::vector<std::string>> table = {{}};
        for (const StaffFieldInfo& info : StaffFields::all())
            table[0].push_back(info.column);
        table[0].insert(table[0].end(), {"photo", "password"});
        for (const StaffMember& m : store.listStaff()) {
            std::vector<std::string>& line = table.emplace_back();
            for (const StaffFieldInfo& info : StaffFields::all()) {
                const std::string value = StaffFields::get(m, info.field);
                // A flag field shows yes only when its value is exactly "1"; any other value shows
                // no.
                line.push_back(info.rule == StaffFieldRule::Flag ? (value == "1" ? "yes" : "no") : value);
            }
            // Only whether a password is set is shown, never the hash itself.
            line.insert(line.end(), {m.hasPhoto ? "yes" : "no", m.passwordHash.empty() ? "not set" : "set"});
        }
        printColumns(table);
        return 0;
    }
    if (verb == "import") {
        if (words.size() != 3)
            return usage("staff import needs one file");
        std::string text, error;
        const std::string* photos = f.get("photos");
        std::vector<std::string> errors;
        // The staff and department lists are read from the store before the Invoker below gives
        // back root's ids, so only the files are read as root.
        const std::vector<StaffMember> existing = store.listStaff();
        const std::vector<NamedCode> departments = store.listCodes(CodeList::Departments);
        std::vector<StaffImport::Row> rows;
        {
            // The scope ends before the hashing starts, so the data owner's ids are back in place
            // before the store is written.
            DataOwner::Invoker invoker;
            if (!readFile(words[2], text, error)) {
                std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
                return 1;
            }
            rows = StaffImport::read(text, photos ? *photos : "", existing, errors, departments);
        }
        // The length rule is checked here against the site's minimum, and the problems from every
        // row are collected, so a single run lists them all.
        for (const StaffImport::Row& row : rows)
            if (!row.password.empty() && PasswordHash::characters(row.password) < size_t(minimum))
                errors.push_back("line " + std::to_string(row.line) + ": the password needs at least " +
                                 std::to_string(minimum) + " characters");
        // When there is any problem, every clear-text password is wiped before returning, since
        // none of them will be hashed.
        if (!errors.empty())
            for (StaffImport::Row& row : rows)
                sodium_memzero(row.password.data(), row.password.size());
        if (!errors.empty()) {
            for (const std::string& e : errors)
                std::fprintf(stderr, "%s: %s\n", words[2].c_str(), e.c_str());
            std::fprintf(stderr, "vantrel-site: nothing imported (%zu problem%s)\n", errors.size(),
                         errors.size() == 1 ? "" : "s");
            return 1;
        }
        // Hashing is the slow part: on every core.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        // hardware_concurrency may return 0 when the count is unknown, so at least one thread
        // runs.
        std::vector<std::thread> pool;
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                // next hands out row indexes atomically: each thread takes the next unclaimed row
                // until none are left, so each row is hashed exactly once.
                for (size_t i = next++; i < rows.size(); i = next++) {
                    try {
                        if (!rows[i].password.empty())
                            rows[i].data.member.passwordHash = PasswordHash::make(rows[i].password);
                    } catch (const std::exception&) {
                        // A hash that throws marks the whole import as failed, but the loop goes
                        // on, so every password is still wiped.
                        failed = true;
                    }
                    sodium_memzero(rows[i].password.data(), rows[i].password.size());
                }
            });
        }
        for (std::thread& t : pool)
            t.join();
        // Nothing is stored unless every hash succeeded.
        if (failed) {
            std::fprintf(stderr, "vantrel-site: out of memory while hashing passwords; nothing imported\n");
            return 1;
        }
        std::vector<StaffImportRow> data;
        const int64_t now = nowMs();
        for (StaffImport::Row& row : rows) {
            // All rows of one import share the same addedAt.
            row.data.member.addedAt = now;
            data.push_back(std::move(row.data));
        }
        store.importStaff(data);
        CommandAudit::record(store, "staff_import", words[2] + "：" + std::to_string(data.size()) + " 名员工");
        // Members imported as disabled, or with a password, are taken off duty on every device.
        for (const StaffImportRow& row : data)
            if (!row.member.enabled || !row.member.passwordHash.empty())
                endDuty(store, row.member.login);
        std::printf("imported %zu staff member%s\n", data.size(), data.size() == 1 ? "" : "s");
        return 0;
    }
    // Every remaining verb takes exactly one login after it.
    if (words.size() != 3)
        return usage("staff " + verb + " needs a login");
    const std::string& login = words[2];
    if (verb == "add") {
        StaffMember m;
        m.login = login;
        m.addedAt = nowMs();
        // The login is checked before the field options, so a bad login is the first problem
        // reported.
        if (const auto problem = StaffFields::check(StaffField::Login, login, "the login"))
            return usage(problem->english);
        std::string photo;
        if (const std::string error = applyStaffFields(f, m, photo); !error.empty())
            return usage(error);
        // A work number and a name are required only when adding; edit keeps the stored values
        // unless they are changed.
        if (m.workNo.empty() || m.name.empty())
            return usage("staff add needs --work-no and --name");
        if (store.findStaff(login)) {
            std::fprintf(stderr, "vantrel-site: the login %s exists already (staff edit changes it)\n", login.c_str());
            return 1;
        }
        // Work numbers must be unique, so all staff are scanned and the first member found with
        // the same number is named in the message.
        for (const StaffMember& other : store.listStaff()) {
            if (other.workNo == m.workNo) {
                std::fprintf(stderr, "vantrel-site: the work number %s belongs to %s already\n", m.workNo.c_str(),
                             other.login.c_str());
                return 1;
            }
        }
        std::string password;
        if (!readPassword(password, true))
            return 1;
        // add accepts an empty password: the member is stored without one and cannot log on until
        // passwd sets it.
        if (!password.empty() && !longEnough(password, minimum))
            return 1;
        if (!password.empty())
            m.passwordHash = PasswordHash::make(password);
        sodium_memzero(password.data(), password.size());
        store.addStaff(m, photo);
        CommandAudit::record(store, "staff_add", m.login + " " + m.workNo + " " + m.name);
        std::printf("added %s%s\n", login.c_str(), m.passwordHash.empty() ? " (no password: cannot log on yet)" : "");
        return 0;
    }
    std::optional<StaffMember> found = store.findStaff(login);
    if (!found) {
        std::fprintf(stderr, "vantrel-site: no staff member with login %s\n", login.c_str());
        return 1;
    }
    if (verb == "edit") {
        std::string photo;
        if (const std::string error = applyStaffFields(f, *found, photo); !error.empty())
            return usage(error);
        found->passwordHash.clear(); // kept as it is
        // nullopt, rather than an empty string, is passed when no --photo was given.
        store.updateStaff(*found, photo.empty() ? std::nullopt : std::optional<std::string>(photo));
        CommandAudit::record(store, "staff_edit", found->login + " " + found->workNo + " " + found->name);
        // Only a member whom the edit leaves disabled is taken off duty.
        if (!found->enabled)
            endDuty(store, login);
        std::printf("changed %s\n", login.c_str());
        return 0;
    }
    if (verb == "disable" || verb == "enable") {
        store.setEnabled(login, verb == "enable");
        CommandAudit::record(store, "staff_" + verb, login);
        if (verb == "disable")
            endDuty(store, login);
        std::printf("%s %s\n", verb == "enable" ? "enabled" : "disabled", login.c_str());
        return 0;
    }
    if (verb == "passwd") {
        std::string password;
        if (!readPassword(password, true))
            return 1;
        // Unlike add, passwd refuses an empty password.
        if (password.empty()) {
            std::fprintf(stderr, "vantrel-site: the password is empty; nothing changed\n");
            return 1;
        }
        if (!longEnough(password, minimum))
            return 1;
        const std::string hash = PasswordHash::make(password);
        sodium_memzero(password.data(), password.size());
        store.setPasswordHash(login, hash);
        CommandAudit::record(store, "staff_password", login);
        endDuty(store, login);
        std::printf("password of %s changed\n", login.c_str());
        return 0;
    }
    return usage("unknown staff command " + verb);
}

// A scale's number of levels as a command gives it; nothing (after telling why) for another text.
std::optional<int> scaleArgument(const std::string& text, const std::string& what)
{
    // The whole text must be an integer that RatingScale::withLevels knows, so 4x fails. The usage
    // message is printed here, which is why callers return 2 themselves.
    int levels = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), levels);
    if (ec != std::errc() || end != text.data() + text.size() || !RatingScale::withLevels(levels)) {
        usage(what + " must be " + RatingScale::sizesText());
        return std::nullopt;
    }
    return levels;
}

std::string scaleText(int levels)
{
    // A size that RatingScale does not know prints only its count, such as "7 levels:", with no
    // level names.
    const RatingScale* scale = RatingScale::withLevels(levels);
    std::string text = std::to_string(levels) + " levels:";
    if (scale)
        for (const RatingLevel& level : scale->levels())
            text += " " + level.name;
    return text;
}

// scale show | set N: the site's rating scale, which every branch without its own has. Prompts
// that are open keep the scale they opened with.
int scaleCommand(const std::vector<std::string>& words, Store& store)
{
    const std::string verb = words.size() > 1 ? words[1] : "";
    if (verb == "show" && words.size() == 2) {
        std::printf("site: %s\n", scaleText(store.siteScale()).c_str());
        // Only branches with a scale of their own (not 0) are listed after the site's scale.
        for (const NamedCode& branch : store.listCodes(CodeList::Branches))
            if (branch.scale != 0)
                std::printf("branch %s: %s\n", branch.code.c_str(), scaleText(branch.scale).c_str());
        return 0;
    }
    if (verb != "set" || words.size() != 3)
        return usage("scale show | scale set " + RatingScale::sizesText());
    const std::optional<int> levels = scaleArgument(words[2], "the scale");
    if (!levels)
        return 2;
    store.setSiteScale(*levels);
    CommandAudit::record(store, "site_scale", "评价等级 " + std::to_string(*levels) + " 级");
    std::printf("site scale: %s\n", scaleText(*levels).c_str());
    return 0;
}

// dept and branch: the list of departments or branches, each a code and its name; a branch may
// have a rating scale of its own.
int codeCommand(const std::vector<std::string>& words, const Fields& f, Store& store)
{
    // words[0] is dept or branch, the only two groups runSiteCommand sends here.
    const CodeList list = words[0] == "dept" ? CodeList::Departments : CodeList::Branches;
    const char* what = list == CodeList::Departments ? "department" : "branch";
    const std::string verb = words.size() > 1 ? words[1] : "";
    if (verb == "list") {
        if (words.size() != 2)
            return usage(words[0] + " list takes no argument");
        // The lines keep their form; a branch of a scale of its own says so after its name.
        std::printf("%-12s %s\n", "code", "name");
        // A scale of 0 means the branch follows the site's scale, so only a non-zero scale is
        // shown.
        for (const NamedCode& entry : store.listCodes(list))
            std::printf("%-12s %s%s\n", entry.code.c_str(), entry.name.c_str(),
                        entry.scale ? ("  (" + scaleText(entry.scale) + ")").c_str() : "");
        return 0;
    }
    if (verb != "add" && verb != "edit")
        return usage("unknown " + words[0] + " command " + verb);
    const std::string action = std::string(list == CodeList::Departments ? "department_" : "branch_") + verb;
    // A branch's own scale: 3, 4 or 5 levels, or "site" for the site's.
    std::optional<int> scale;
    if (const std::string* text = f.get("scale")) {
        if (*text == "site") {
            // site is stored as 0, the same value that scaleCommand show and list treat as the
            // site's scale.
            scale = 0;
        } else {
            scale = scaleArgument(*text, "--scale");
            if (!scale)
                return 2;
        }
    }
    // A branch's lobby page: on or off, with or without the names of the staff on duty.
    std::optional<bool> lobby, lobbyNames;
    // Each option writes through its pointer into lobby or lobbyNames, so an option that was not
    // given stays unset.
    for (const auto& [option, value] : {std::pair{"lobby", &lobby}, std::pair{"lobby-names", &lobbyNames}}) {
        const std::string* given = f.get(option);
        if (!given)
            continue;
        if (*given != "on" && *given != "off")
            return usage(std::string("--") + option + " takes on or off");
        *value = *given == "on";
    }
    const bool lobbyChange = lobby || lobbyNames;
    // dept never gets a --scale option, because its allowed options contain only name.
    if (lobbyChange && (list != CodeList::Branches || verb != "edit"))
        return usage("--lobby and --lobby-names are for branch edit");
    // An edit may change only the scale or lobby settings without a --name, while add always needs
    // --name.
    const bool settingsOnly = verb == "edit" && (scale || lobbyChange);
    if (words.size() != 3 || (!f.get("name") && !settingsOnly))
        return usage(words[0] + " " + verb + " needs a code and --name" +
                     (list == CodeList::Branches ? " (or edit CODE --scale N, --lobby on|off)" : ""));
    // The code is checked with the same rule as a staff member's department code or branch, so
    // every code added here is one that a member can carry.
    const StaffField codeField = list == CodeList::Departments ? StaffField::DeptCode : StaffField::Branch;
    if (const auto problem = StaffFields::check(codeField, words[2], "the code"))
        return usage(problem->english);
    if (f.get("name")) {
        const NamedCode entry{words[2], StaffFields::trimmed(*f.get("name"))};
        // Names in both lists are checked with the department-name rule.
        if (const auto problem = StaffFields::check(StaffField::DeptName, entry.name, "--name"))
            return usage(problem->english);
        if (verb == "add")
            store.addCode(list, entry);
        else
            store.renameCode(list, entry);
        CommandAudit::record(store, action, entry.code + " " + entry.name);
        std::printf("%s %s %s: %s\n", verb == "add" ? "added" : "changed", what, entry.code.c_str(),
                    entry.name.c_str());
    }
    // Each part given is applied and logged separately, so an edit with both --name and --scale
    // writes two audit entries.
    if (scale) {
        store.setBranchScale(words[2], *scale);
        CommandAudit::record(store, "branch_scale",
                             words[2] + (*scale ? " 评价等级 " + std::to_string(*scale) + " 级" : " 评价等级随站点"));
        std::printf("changed branch %s: %s\n", words[2].c_str(),
                    *scale ? scaleText(*scale).c_str() : "the site's scale");
    }
    if (lobbyChange) {
        store.setBranchLobby(words[2], lobby, lobbyNames);
        // The settings are read back after the change, so the output and the log show both values,
        // including the one that was not given.
        const BranchLobby now = *store.branchLobby(words[2]);
        CommandAudit::record(store, "branch_lobby",
                             words[2] + (now.lobby ? " 大厅页面开启" : " 大厅页面关闭") +
                                 (now.names ? "，显示姓名" : "，不显示姓名"));
        std::printf("branch %s: lobby page %s, names %s\n", words[2].c_str(), now.lobby ? "on" : "off",
                    now.names ? "shown" : "not shown");
        if (now.lobby)
            std::printf("the lobby page: /lobby/%s\n", words[2].c_str());
    }
    return 0;
}

bool parseDev(const std::string& text, int32_t& dev)
{
    // Any whole text that fits an int32 passes, including 0 and negative numbers.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dev);
    return ec == std::errc() && end == text.data() + text.size();
}

// Where a tablet reaches this site: the address given, or the listening address and port (the
// pages' TLS listener when there is one), with the machine's name when it listens on every address.
std::string siteAddress(const Fields& f, const SiteOptions& options)
{
    if (const std::string* url = f.get("url")) {
        std::string base = *url;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        return base;
    }
    // A non-empty adminBind means the pages have a TLS listener, so the tablet is sent to that
    // listener and its port.
    const bool tls = !options.adminBind.empty();
    std::string host = tls ? options.adminBind : options.bind;
    // A loopback address only gives a warning; the address is still built from it.
    if (host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0)
        std::fprintf(stderr,
                     "vantrel-site: warning: the site listens on %s only, which no other machine can open; "
                     "give --url with the address a tablet reaches (or listen on another address)\n",
                     host.c_str());
    if (host == "0.0.0.0" || host == "::" || host.empty()) {
        char name[256] = {};
        // A wildcard or empty address is replaced by the machine's host name, or by localhost when
        // none is known. One byte of the zeroed buffer is held back so the name always ends in a
        // zero byte.
        host = gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
    } else if (host.find(':') != std::string::npos) {
        // An IPv6 literal is put in brackets so the port can follow it: fd00::5 becomes
        // [fd00::5]:port.
        host = "[" + host + "]";
    }
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(tls ? options.adminPort : options.port);
}

// The stream state after close covers a failure to open, to write or to close.
bool writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    out.close();
    return bool(out);
}

int deviceCommand(const std::vector<std::string>& words, const Fields& f, Store& store, const SiteOptions& options)
{
    const std::string verb = words.size() > 1 ? words[1] : "";
    if (verb == "list") {
        std::printf("%-8s %-20s %-8s %-10s %s\n", "dev", "name", "branch", "added", "terminal");
        for (const Device& d : store.listDevices())
            std::printf("%-8d %-20s %-8s %-10s %s\n", d.dev, d.name.c_str(), d.branch.c_str(),
                        dateText(d.addedAt).c_str(),
                        d.terminalKey.empty() ? "no key" : ("key, paired " + dateText(d.terminalPairedAt)).c_str());
        return 0;
    }
    int32_t dev = 0;
    if (words.size() != 3 || !parseDev(words[2], dev))
        return usage("device " + verb + " needs a device address (an integer)");
    if (verb == "add") {
        // Name and branch are empty when not given; addedAt is the current time.
        Device d{dev, f.get("name") ? *f.get("name") : "", f.get("branch") ? *f.get("branch") : "", nowMs()};
        // A device number that is already registered is refused, and the existing device is left
        // as it is.
        if (store.findDevice(dev)) {
            std::fprintf(stderr, "vantrel-site: device %d is registered already\n", dev);
            return 1;
        }
        store.addDevice(d);
        CommandAudit::record(store, "device_add", std::to_string(dev) + " " + d.name);
        std::printf("added device %d\n", dev);
        return 0;
    }
    if (verb == "remove") {
        if (!store.removeDevice(dev)) {
            std::fprintf(stderr, "vantrel-site: no device %d\n", dev);
            return 1;
        }
        CommandAudit::record(store, "device_remove", std::to_string(dev));
        std::printf("removed device %d\n", dev);
        return 0;
    }
    if (verb == "pair") {
        const std::optional<Device> device = store.findDevice(dev);
        if (!device) {
            std::fprintf(stderr, "vantrel-site: no device %d (add it first)\n", dev);
            return 1;
        }
        // Only Pairing::secretHash of the code is stored; the code itself appears only in this
        // command's output.
        const std::string code = Pairing::newCode();
        const int64_t now = nowMs();
        store.createPairCode(Pairing::secretHash(code), dev, now, now + Pairing::kCodeLifetimeMs);
        // The code is the tablet's secret: the log says that one was made, not which.
        CommandAudit::record(store, "device_pair", std::to_string(dev));
        const std::string url = siteAddress(f, options) + "/evaluator/?pair=" + code;
        // kCodeLifetimeMs / 60000 gives the lifetime in whole minutes.
        std::printf("pairing code for device %d: %s (valid for %lld minutes, once)\n", dev, code.c_str(),
                    static_cast<long long>(Pairing::kCodeLifetimeMs / 60000));
        std::printf("open on the tablet: %s\n", url.c_str());
        const std::optional<QrCode> qr = QrCode::encode(url);
        // The QR code is drawn only when output goes to a terminal, so piped output carries just
        // the text lines.
        if (qr && isatty(STDOUT_FILENO))
            std::fputs(qr->terminalText().c_str(), stdout);
        if (const std::string* png = f.get("png")) {
            bool written = false;
            if (qr) {
                // The PNG is written with root's effective ids, since its path may be in a folder
                // the data owner cannot write.
                DataOwner::Invoker invoker;
                written = writeFile(*png, qr->png());
            }
            // This message is also printed when the URL could not be encoded as a QR code, since
            // written then stays false.
            if (!written) {
                std::fprintf(stderr, "vantrel-site: cannot write %s\n", png->c_str());
                return 1;
            }
            std::printf("QR code written to %s\n", png->c_str());
        }
        return 0;
    }
    if (verb == "pair-terminal") {
        if (!store.findDevice(dev)) {
            std::fprintf(stderr, "vantrel-site: no device %d (add it first)\n", dev);
            return 1;
        }
        const std::string code = Pairing::newCode();
        // Each code gets a fresh random salt. codeKey derives a key from the code and the salt,
        // and only the salt, the key and the expiry are stored.
        const std::string salt = DeviceAuth::randomBytes(DeviceAuth::kSaltBytes);
        const std::optional<std::string> key = DeviceAuth::codeKey(code, salt);
        // codeKey returns nothing when it cannot get the memory it needs, and the command then
        // stops with exit code 1.
        if (!key) {
            std::fprintf(stderr, "vantrel-site: not enough memory to make a pairing code\n");
            return 1;
        }
        const int64_t now = nowMs();
        store.createTerminalPairCode({dev, salt, *key, now + Pairing::kCodeLifetimeMs}, now);
        CommandAudit::record(store, "terminal_pair", std::to_string(dev));
        std::printf("terminal pairing code for device %d: %s (valid for %lld minutes, once)\n", dev, code.c_str(),
                    static_cast<long long>(Pairing::kCodeLifetimeMs / 60000));
        std::printf("on the counter PC, in the terminal's working directory: vantrel --pair-device %s\n", code.c_str());
        return 0;
    }
    if (verb == "revoke-terminal") {
        if (!store.revokeTerminal(dev)) {
            std::fprintf(stderr, "vantrel-site: no device %d\n", dev);
            return 1;
        }
        CommandAudit::record(store, "terminal_revoke", std::to_string(dev));
        std::printf("device %d: terminal key dropped; its terminal connects no more until it is paired again\n", dev);
        return 0;
    }
    if (verb == "revoke") {
        if (!store.findDevice(dev)) {
            std::fprintf(stderr, "vantrel-site: no device %d\n", dev);
            return 1;
        }
        // ended is the number of paired pages that were ended, printed in the message below.
        const int ended = store.revokePageTokens(dev, nowMs());
        CommandAudit::record(store, "device_revoke", std::to_string(dev));
        std::printf("device %d: %d paired page(s) ended, unused pairing code dropped\n", dev, ended);
        return 0;
    }
    return usage("unknown device command " + verb);
}

// YYYY-MM-DD as the start of that day in local time.
bool parseDate(const std::string& text, int64_t& ms)
{
    // The text must be exactly 10 characters and match %Y-%m-%d; mktime returning -1 also counts
    // as failure.
    std::tm day{};
    if (text.size() != 10 || !strptime(text.c_str(), "%Y-%m-%d", &day))
        return false;
    // -1 lets mktime decide whether daylight saving applies at midnight of that day.
    day.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&day);
    if (seconds == -1)
        return false;
    ms = int64_t(seconds) * 1000;
    return true;
}

} // namespace

// Unlike DataOwner::actAs, this sets the real ids as well (setgid, setuid), so the process can
// never take root's ids back. Nothing happens when the process is not root, when no folder is
// given, when stat fails or when root owns the folder.
std::string becomeDataOwner(const std::string& dataDir)
{
    if (geteuid() != 0 || dataDir.empty())
        return {};
    struct stat info
    {
    };
    if (stat(dataDir.c_str(), &info) != 0 || info.st_uid == 0)
        return {};
    // Supplementary groups are dropped and the group is set before the user, since once the user
    // is no longer root the process may not change its group.
    if (setgroups(0, nullptr) != 0 || setgid(info.st_gid) != 0 || setuid(info.st_uid) != 0)
        return "cannot become the owner of " + dataDir + ": " + std::strerror(errno);
    return {};
}

int runSiteCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
                   const SiteOptions& options)
{
    const std::string& group = words[0];
    if (group == "admin")
        return accountCommand(words, extra, options);
    if (group == "export" || group == "rollups")
        return runReportCommand(words, extra, options);
    if (group == "tls") {
        // tls accepts no options; the first one given is named in the message.
        if (!extra.empty())
            return usage("unknown option --" + extra.begin()->first + " for tls");
        return tlsCommand(words, options);
    }
    Fields fields{extra, {}};
    if (group == "staff") {
        // For staff list and any other verb, allowed stays empty, so every option is refused.
        const std::string verb = words.size() > 1 ? words[1] : "";
        if (verb == "add" || verb == "edit") {
            // disabled is accepted alongside disable; applyStaffFields treats the two the same.
            fields.allowed = {"photo", "disabled", "enable", "disable"};
            for (const StaffFieldInfo& info : StaffFields::all())
                if (*info.option)
                    fields.allowed.insert(info.option);
        } else if (verb == "import")
            fields.allowed = {"photos"};
    } else if (group == "device") {
        fields.allowed = {"name", "branch", "png", "url"};
    } else if (group == "dept") {
        fields.allowed = {"name"};
    } else if (group == "branch") {
        fields.allowed = {"name", "scale", "lobby", "lobby-names"};
    } else if (group == "scale") {
        fields.allowed = {};
    } else if (group == "wall") {
        fields.allowed = {"branch", "url"};
    } else if (group == "purge") {
        fields.allowed = {"before"};
    } else if (group != "backup") {
        // backup is the only group left here; it takes no options, so its allowed set stays empty.
        return usage("unknown command " + group);
    }
    if (const std::string unknown = fields.unknown(); !unknown.empty())
        return usage("unknown option " + unknown + " for " + group);
    // Every group except wall takes at most one branch code; wall receives the text as given.
    if (const std::string* branch = fields.get("branch");
        group != "wall" && branch && branch->find(',') != std::string::npos)
        return usage("--branch takes one branch code for " + group);

    // Only the effective ids change here, so the Invokers below can take root's back for input and
    // output files.
    if (const std::string error = DataOwner::actAs(options.databaseUrl.empty() ? options.dataDir : "");
        !error.empty()) {
        std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
        return 1;
    }
    try {
        // Only the commands that fill a new site create its database: a mistyped --data given to
        // list or backup must not leave an empty one behind.
        const std::string verb = words.size() > 1 ? words[1] : "";
        const bool fills = (group == "staff" && (verb == "add" || verb == "import")) ||
                           (group == "device" && verb == "add") || (group == "wall" && verb == "add") ||
                           ((group == "dept" || group == "branch") && verb == "add");
        // A ratingScale of 0 means none was given; any other value must be a known size before the
        // store is opened with it.
        if (options.ratingScale != 0 && !RatingScale::withLevels(options.ratingScale))
            return usage("rating-scale must be " + RatingScale::sizesText());
        std::unique_ptr<Store> store =
            openStore({options.dataDir, options.databaseUrl, fills, options.timeZone, printNote, options.ratingScale});
        if (group == "staff")
            return staffCommand(words, fields, *store, options);
        if (group == "device")
            return deviceCommand(words, fields, *store, options);
        if (group == "dept" || group == "branch")
            return codeCommand(words, fields, *store);
        if (group == "scale")
            return scaleCommand(words, *store);
        // Only wall add needs the site's address, so other wall verbs get an empty text.
        if (group == "wall")
            return wallCommand(words, fields.get("branch"), verb == "add" ? siteAddress(fields, options) : "", *store);
        if (group == "backup") {
            if (words.size() != 2)
                return usage("backup needs a file name");
            // backup works only on the local database, so a command with a database URL is
            // refused.
            if (!options.databaseUrl.empty()) {
                std::fprintf(stderr, "vantrel-site: back up a PostgreSQL database with pg_dump\n");
                return 1;
            }
            {
                // The backup is written with root's effective ids, since its path may be in one of
                // root's folders; the owner's ids come back when the Invoker's scope closes.
                DataOwner::Invoker invoker;
                store->backup(words[1]);
            }
            std::printf("backed up to %s\n", words[1].c_str());
            return 0;
        }
        // Only purge can reach this point, since every other group has already returned.
        const std::string* before = fields.get("before");
        int64_t ms = 0;
        // --before is taken as local midnight at the start of that day, passed in milliseconds, so
        // purgeCallEvents gets a single point in time.
        if (!before || !parseDate(*before, ms))
            return usage("purge needs --before YYYY-MM-DD");
        const int64_t removed = store->purgeCallEvents(ms);
        CommandAudit::record(*store, "calls_purge", *before + " 之前：" + std::to_string(removed) + " 条");
        std::printf("removed %lld call events\n", static_cast<long long>(removed));
        return 0;
    } catch (const StoreError& e) {
        std::fprintf(stderr, "vantrel-site: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-site: %s\n", e.what());
        return 1;
    }
}
