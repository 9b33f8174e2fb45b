#include "store/sqlite/SqliteDatabase.h"

#include "store/DatabaseCounters.h"

#include <sqlite3.h>

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Less room than this on the data folder's file system counts as a full disk: the commits of a
// busy minute need about that much log.
constexpr unsigned long long kLeastFreeBytes = 16ull * 1024 * 1024;
// Any answer at all from a file says it is a database.
constexpr const char* kSchemaProbe = "SELECT count(*) FROM sqlite_master";

const SqlDialect kDialect{
    // julianday('now') is this machine's clock to the millisecond.
    "CAST(round((julianday('now') - 2440587.5) * 86400000) AS INTEGER)",
    "SELECT value FROM json_each(?)",
    // SQLite compares texts byte by byte unless told otherwise.
    "",
    // A transaction holds the whole database from its start.
    "",
};

} // namespace

// A prepared statement with its parameters bound; steps throw StoreError with SQLite's own text.
class SqliteDatabase::Statement : public SqlRow
{
public:
    // Prepared statements are kept for the next call of the same text: preparing costs more than
    // running most of them. One in use is taken out of the cache, so a statement running inside
    // another of the same text gets one of its own.
    Statement(SqliteDatabase& db, std::string_view sql) : m_db(db)
    {
        if (const auto cached = db.m_statements.find(sql); cached != db.m_statements.end()) {
            m_cached = db.m_statements.extract(cached);
            m_stmt = m_cached.mapped();
            return;
        }
        if (sqlite3_prepare_v2(db.m_db, sql.data(), int(sql.size()), &m_stmt, nullptr) != SQLITE_OK)
            db.fail();
        m_sql = sql;
    }
    ~Statement() override
    {
        reset();
        StatementCache& cache = m_db.m_statements;
        // Back where it came from, unless one of the same text went there meanwhile.
        if (m_cached ? cache.insert(std::move(m_cached)).inserted
                     : cache.size() < kCachedStatements && cache.emplace(std::move(m_sql), m_stmt).second)
            return;
        sqlite3_finalize(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The values stay the caller's until the statement is reset.
    void bind(const SqlParams& params)
    {
        int index = 0;
        for (const SqlParams::Value& value : params.values()) {
            ++index;
            switch (value.kind) {
            case SqlParams::Kind::Null:
                sqlite3_bind_null(m_stmt, index);
                break;
            case SqlParams::Kind::Integer:
            case SqlParams::Kind::Boolean:
                sqlite3_bind_int64(m_stmt, index, value.integer);
                break;
            case SqlParams::Kind::Text:
                sqlite3_bind_text(m_stmt, index, value.text.data(), int(value.text.size()), SQLITE_STATIC);
                break;
            case SqlParams::Kind::Blob:
                sqlite3_bind_blob(m_stmt, index, value.text.data(), int(value.text.size()), SQLITE_STATIC);
                break;
            }
        }
    }
    // Steps to the end, each row handed on; the rows that the statement changed.
    int64_t run(const SqlConnection::EachRow& each)
    {
        DatabaseCounters::process().roundTrip();
        for (;;) {
            const int rc = sqlite3_step(m_stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                m_db.fail();
            if (each)
                each(*this);
        }
        return sqlite3_stmt_readonly(m_stmt) ? 0 : sqlite3_changes64(m_db.m_db);
    }
    void reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    bool isNull(int column) const override { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    int64_t integer(int column) const override { return sqlite3_column_int64(m_stmt, column); }
    bool boolean(int column) const override { return sqlite3_column_int64(m_stmt, column) != 0; }
    std::string text(int column) const override
    {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
        return data ? std::string(data, size_t(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    std::string blob(int column) const override { return text(column); }

private:
    static constexpr size_t kCachedStatements = 96;
    SqliteDatabase& m_db;
    StatementCache::node_type m_cached; // the cache's entry while it is in use
    std::string m_sql;                  // the text of one not from the cache
    sqlite3_stmt* m_stmt = nullptr;
};

// The one connection, as the store's calls see it while they hold the mutex.
class SqliteDatabase::Connection : public SqlConnection
{
public:
    explicit Connection(SqliteDatabase& db) : m_db(db) {}

    int64_t run(std::string_view sql, const SqlParams& params, const EachRow& each) override
    {
        Statement s(m_db, sql);
        s.bind(params);
        return s.run(each);
    }
    void scan(std::string_view sql, const EachRow& each) override { run(sql, {}, each); }
    // One prepared statement, stepped once per row.
    void insertRows(std::string_view sql, const NextRow& next) override
    {
        SqlParams params; // bound until the statement is reset, so it outlives it
        Statement s(m_db, sql);
        for (;;) {
            params.clear();
            if (!next(params))
                break;
            s.bind(params);
            s.run({});
            s.reset();
        }
    }
    // BEGIN IMMEDIATE took the write lock of the whole database before the transaction's first read.
    void holdDevice(int32_t) override {}
    // One process serves the database, and it does the upkeep.
    bool holdUpkeep() override { return true; }
    void makeSynchronous() override { m_synchronous = true; }

    // The file's header keeps the version; BEGIN IMMEDIATE already keeps other processes out.
    int beginMigration(bool) override
    {
        int64_t version = 0;
        run("PRAGMA user_version", {}, [&](const SqlRow& row) { version = row.integer(0); });
        return int(version);
    }
    void runScript(const std::string& sql) override { m_db.exec(sql.c_str()); }
    void setSchemaVersion(int version) override
    {
        m_db.exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
    }

    void began(Commit commit) { m_synchronous = commit == Commit::Synchronous; }
    // Whether the transaction under way must reach the disk at its commit.
    bool synchronous() const { return m_synchronous; }

private:
    SqliteDatabase& m_db;
    bool m_synchronous = false;
};

SqliteDatabase::SqliteDatabase(const std::string& path) : m_path(path)
{
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        const std::string reason = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw StoreError("cannot open the database " + path + ": " + reason);
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    m_connection = std::make_unique<Connection>(*this);
    try {
        // Reading the schema first tells a file that is not a database from the rest.
        exec(kSchemaProbe);
        // SQLite opens a file it may not write for reading only; the site writes at every call.
        if (sqlite3_db_readonly(m_db, "main") == 1)
            throw StoreError("the database " + path +
                             " cannot be written (check the data folder's owner and permissions)");
        std::string mode;
        m_connection->run("PRAGMA journal_mode=WAL", {}, [&](const SqlRow& row) { mode = row.text(0); });
        if (mode != "wal")
            throw StoreError("the database " + path + " cannot be written (WAL mode refused)");
        exec(WalCheckpointer::kSynchronous);
        exec("PRAGMA foreign_keys=ON");
        m_checkpointer = std::make_unique<WalCheckpointer>(path);
        m_checkpointer->watch(m_db);
    } catch (...) {
        m_checkpointer.reset();
        finalizeStatements();
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

SqliteDatabase::~SqliteDatabase()
{
    sqlite3_close(m_probe);
    // The last connection to close checkpoints what is left and removes the log.
    sqlite3_wal_hook(m_db, nullptr, nullptr);
    m_checkpointer.reset();
    finalizeStatements();
    sqlite3_close(m_db);
}

size_t SqliteDatabase::TextHash::operator()(std::string_view text) const
{
    constexpr size_t kEnds = 48;
    const std::hash<std::string_view> hash;
    if (text.size() <= 2 * kEnds)
        return hash(text);
    return hash(text.substr(0, kEnds)) ^ hash(text.substr(text.size() - kEnds)) * 31 ^ text.size();
}

const SqlDialect& SqliteDatabase::dialect() const
{
    return kDialect;
}

void SqliteDatabase::finalizeStatements()
{
    for (const auto& [sql, stmt] : m_statements)
        sqlite3_finalize(stmt);
    m_statements.clear();
}

void SqliteDatabase::fail()
{
    const int code = sqlite3_extended_errcode(m_db) & 0xff;
    std::string text = "database " + m_path + ": " + sqlite3_errmsg(m_db);
    if (code == SQLITE_CONSTRAINT)
        throw StoreConflict(text);
    // SQLite calls a write that found no room an I/O error in some places (the shared memory).
    if (code == SQLITE_FULL || (code == SQLITE_IOERR && sqlite3_system_errno(m_db) == ENOSPC))
        throw StoreError("database " + m_path + ": the disk is full (make room, then try again)");
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
        text += " (the file is not a Vantrel site database or is damaged; restore a backup)";
    else if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        text += " (another program holds the database)";
    else if (code == SQLITE_READONLY || code == SQLITE_CANTOPEN)
        text += " (check the data folder's owner and permissions)";
    throw StoreError(text);
}

void SqliteDatabase::exec(const char* sql)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail();
}

void SqliteDatabase::read(const Body& body)
{
    std::lock_guard lock(m_mutex);
    body(*m_connection);
}

void SqliteDatabase::write(Commit commit, const Body& body)
{
    std::lock_guard lock(m_mutex);
    exec("BEGIN IMMEDIATE");
    m_connection->began(commit);
    try {
        body(*m_connection);
        exec(kSqlCommit);
    } catch (...) {
        sqlite3_exec(m_db, kSqlRollback, nullptr, nullptr, nullptr);
        throw;
    }
    // The level of synchronous may not change inside a transaction, and whether this one must be
    // on disk may be known only at its end: what FULL would have done at the commit is done here.
    if (m_connection->synchronous())
        syncWal();
}

void SqliteDatabase::syncWal()
{
    sqlite3_file* wal = nullptr;
    if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || !wal || !wal->pMethods)
        throw StoreError("database " + m_path + ": its write-ahead log cannot be found to sync it");
    if (wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL) != SQLITE_OK)
        throw StoreError("database " + m_path + ": the write-ahead log cannot be synced to the disk");
}

void SqliteDatabase::backup(const std::string& file)
{
    std::lock_guard lock(m_mutex);
    const std::string temporary = file + ".part";
    // A copy of the password and session hashes, wherever it goes: its owner's alone.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        const std::string error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw StoreError("cannot write the backup " + temporary + ": " + error);
    }
    ::close(fd);
    sqlite3* target = nullptr;
    if (sqlite3_open_v2(temporary.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        const std::string reason = target ? sqlite3_errmsg(target) : "out of memory";
        sqlite3_close(target);
        throw StoreError("cannot write the backup " + temporary + ": " + reason);
    }
    sqlite3_backup* job = sqlite3_backup_init(target, "main", m_db, "main");
    int rc = job ? sqlite3_backup_step(job, -1) : sqlite3_errcode(target);
    if (job)
        sqlite3_backup_finish(job);
    if (rc == SQLITE_DONE)
        rc = sqlite3_exec(target, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    const std::string reason = sqlite3_errmsg(target);
    sqlite3_close(target);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::remove(temporary.c_str());
        throw StoreError("the backup " + file + " failed: " + reason);
    }
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string error = std::strerror(errno);
        std::remove(temporary.c_str());
        throw StoreError("cannot write the backup " + file + ": " + error);
    }
}

int64_t SqliteDatabase::changeCounter()
{
    std::lock_guard lock(m_mutex);
    int64_t version = 0;
    m_connection->run("PRAGMA data_version", {}, [&](const SqlRow& row) { version = row.integer(0); });
    return version;
}

void SqliteDatabase::checkIntegrity()
{
    std::lock_guard lock(m_mutex);
    // quick_check reads every page once: a file cut short or written over somewhere is found
    // now rather than at the first rating that lands there.
    std::string first;
    m_connection->run("PRAGMA quick_check(1)", {}, [&](const SqlRow& row) { first = row.text(0); });
    if (first != "ok")
        throw StoreError("database " + m_path + ": " + first +
                         " (the file is not a Vantrel site database or is damaged; restore a backup)");
}

bool SqliteDatabase::reachable()
{
    std::lock_guard lock(m_mutex);
    try {
        bool answered = false;
        m_connection->run(kSchemaProbe, {}, [&](const SqlRow&) { answered = true; });
        return answered;
    } catch (const StoreError&) {
        return false;
    }
}

void SqliteDatabase::probeWrite(const std::string& instance, std::chrono::milliseconds bound)
{
    std::lock_guard lock(m_probeMutex);
    auto failed = [&](const std::string& why) {
        sqlite3_close(m_probe);
        m_probe = nullptr;
        throw StoreError("database " + m_path + ": " + why);
    };
    if (!m_probe) {
        if (sqlite3_open_v2(m_path.c_str(), &m_probe, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK)
            failed(m_probe ? sqlite3_errmsg(m_probe) : "out of memory");
    }
    sqlite3_busy_timeout(m_probe, int(bound.count()));
    if (sqlite3_exec(m_probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed(sqlite3_errmsg(m_probe));
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_probe, kHealthProbeSql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, instance.data(), int(instance.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2,
                           int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
        rc = sqlite3_step(stmt);
    }
    const std::string error = sqlite3_errmsg(m_probe);
    sqlite3_finalize(stmt);
    sqlite3_exec(m_probe, kSqlRollback, nullptr, nullptr, nullptr);
    if (rc != SQLITE_DONE)
        failed(error);
    const std::string folder = m_path.find('/') == std::string::npos ? "." : m_path.substr(0, m_path.rfind('/') + 1);
    struct statvfs space
    {
    };
    if (statvfs(folder.c_str(), &space) == 0 &&
        static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < kLeastFreeBytes)
        failed("the disk is full");
}
