/*
 * Turns prompt ends and manager roles into their stored texts and back, and opens the store. A
 * database URL selects PostgreSQL; without one, the store is the file site.db in the data folder,
 * which is checked or created first. Either database is wrapped in a SqlStore along with the
 * site's time-zone calendar.
 */
#include "store/Store.h"

#include "store/SqlStore.h"
#include "store/postgres/PostgresDatabase.h"
#include "store/sqlite/SqliteDatabase.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

const char* promptEndName(PromptEnd end)
{
    switch (end) {
    case PromptEnd::Rated:
        return "rated";
    case PromptEnd::Timeout:
        return "timeout";
    case PromptEnd::Superseded:
        return "superseded";
    }
    // Only reached for a value outside the enum; it gives an empty text.
    return "";
}

const char* adminRoleName(AdminRole role)
{
    // Any role other than Admin is named "viewer".
    return role == AdminRole::Admin ? "admin" : "viewer";
}

std::optional<AdminRole> adminRoleFromName(const std::string& name)
{
    if (name == "admin")
        return AdminRole::Admin;
    if (name == "viewer")
        return AdminRole::Viewer;
    return std::nullopt;
}

std::unique_ptr<Store> openStore(const StoreOptions& options)
{
    LocalCalendar calendar = LocalCalendar::utc();
    try {
        calendar = LocalCalendar::load(options.timeZone);
    } catch (const std::exception& e) {
        // A time zone that fails to load is reported as a StoreError, so callers handle one error
        // type.
        throw StoreError(e.what());
    }
    if (!options.databaseUrl.empty()) {
        if (PostgresUrl::matches(options.databaseUrl))
            return std::make_unique<SqlStore>(std::make_unique<PostgresDatabase>(options.databaseUrl), options.create,
                                              std::move(calendar), options.note, options.seedScale);
        // A URL that is not a PostgreSQL one is refused; it does not fall back to SQLite.
        throw StoreError("unknown database URL (expected postgresql://...)");
    }
    const std::string dir = options.dataDir.empty() ? "." : options.dataDir;
    struct stat info
    {
    };
    if (stat(dir.c_str(), &info) != 0) {
        if (!options.create)
            throw StoreError("no data folder " + dir);
        // The folder is created only when create is set (mode 0750).
        if (mkdir(dir.c_str(), 0750) != 0)
            throw StoreError("cannot create the data folder " + dir + ": " + std::strerror(errno));
    } else if (!S_ISDIR(info.st_mode)) {
        throw StoreError(dir + " is not a folder");
    }
    const std::string path = dir + "/site.db";
    // Without create, a missing file stops here, so a read-only command never leaves an empty
    // database behind.
    if (!options.create && access(path.c_str(), F_OK) != 0)
        throw StoreError("no database in " + dir + " (start vantrel-site once, or give --data)");
    return std::make_unique<SqlStore>(std::make_unique<SqliteDatabase>(path), true, std::move(calendar), options.note,
                                      options.seedScale);
}

std::vector<StoredRating> Store::ratings(int64_t from, int64_t to, const ReportFilter& filter)
{
    std::vector<StoredRating> all;
    // Gathers every rating that eachRating hands over into one vector.
    eachRating(from, to, filter, [&](const StoredRating& rating) { all.push_back(rating); });
    return all;
}
