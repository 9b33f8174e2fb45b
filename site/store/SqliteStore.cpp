/*
 * Implements the store on one SQLite file through a single connection that m_mutex serializes,
 * opened in WAL mode and migrated forward through the numbered scripts before any other call.
 * Public methods lock the mutex, then run their SQL through Statement. Statement reuses prepared
 * handles from a per-store cache keyed by SQL text. Writes of several rows go inside a
 * Transaction, so they commit or roll back together. Device changes write prompts, ratings and
 * device state in one transaction and keep the daily and monthly roll-ups current as they go.
 * rebuildRollupsLocked can recompute both roll-up tables from the prompts and ratings. SQLite
 * errors become StoreConflict for constraint failures and StoreError otherwise.
 */
#include "store/SqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Numbered forward migrations: entry N-1 takes a database from version N-1 to N. A released
// entry never changes; a new schema is a new entry.
const char* const kMigrations[] = {
    // 1: directory, devices, sessions, device state, prompts, ratings, call events
    R"sql(
CREATE TABLE staff (
    id INTEGER PRIMARY KEY,
    login TEXT NOT NULL UNIQUE,
    work_no TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    dept_code TEXT NOT NULL DEFAULT '',
    dept_name TEXT NOT NULL DEFAULT '',
    branch TEXT NOT NULL DEFAULT '',
    star INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    password_hash TEXT NOT NULL DEFAULT '',
    sex TEXT NOT NULL DEFAULT '',
    phone TEXT NOT NULL DEFAULT '',
    added_at INTEGER NOT NULL,
    photo BLOB
);
CREATE TABLE devices (
    dev INTEGER PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    branch TEXT NOT NULL DEFAULT '',
    added_at INTEGER NOT NULL
);
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    dev INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    used_at INTEGER NOT NULL
);
CREATE INDEX sessions_used ON sessions(used_at);
CREATE INDEX sessions_dev ON sessions(dev);
CREATE TABLE device_state (
    dev INTEGER PRIMARY KEY,
    duty_login TEXT,
    duty_work_no TEXT NOT NULL DEFAULT '',
    duty_name TEXT NOT NULL DEFAULT '',
    duty_dept_code TEXT NOT NULL DEFAULT '',
    duty_dept_name TEXT NOT NULL DEFAULT '',
    duty_branch TEXT NOT NULL DEFAULT '',
    duty_star INTEGER NOT NULL DEFAULT 0,
    paused INTEGER NOT NULL DEFAULT 0,
    screen TEXT NOT NULL DEFAULT 'idle',
    notice TEXT NOT NULL DEFAULT '',
    prompt_id INTEGER NOT NULL DEFAULT 0,
    wait_seconds INTEGER NOT NULL DEFAULT 0,
    deadline INTEGER NOT NULL DEFAULT 0,
    last_rating INTEGER NOT NULL DEFAULT 0,
    last_rating_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE prompts (
    id INTEGER PRIMARY KEY,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    staff_work_no TEXT NOT NULL,
    staff_name TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    branch TEXT NOT NULL,
    opened_at INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    end_kind TEXT,
    ended_at INTEGER NOT NULL DEFAULT 0,
    rating INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX prompts_opened ON prompts(opened_at);
CREATE INDEX prompts_open ON prompts(deadline) WHERE end_kind IS NULL;
CREATE TABLE ratings (
    rating_id TEXT PRIMARY KEY,
    prompt_id INTEGER NOT NULL REFERENCES prompts(id),
    dev INTEGER NOT NULL,
    rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 4),
    late INTEGER NOT NULL DEFAULT 0,
    at INTEGER NOT NULL
);
CREATE INDEX ratings_at ON ratings(at);
CREATE TABLE call_events (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    method TEXT NOT NULL,
    staff_login TEXT NOT NULL,
    args TEXT NOT NULL,
    code INTEGER NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX call_events_at ON call_events(at);
)sql",
    // 2: evaluator pages: pairing codes and device tokens
    R"sql(
CREATE TABLE pair_codes (
    code_hash TEXT PRIMARY KEY,
    dev INTEGER NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE page_tokens (
    token_hash TEXT PRIMARY KEY,
    dev INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    revoked_at INTEGER
);
CREATE INDEX page_tokens_dev ON page_tokens(dev);
)sql",
    // 3: manager's accounts, their sessions (cookie hashes only) and the audit log
    R"sql(
CREATE TABLE admin_accounts (
    name TEXT PRIMARY KEY,
    role TEXT NOT NULL CHECK (role IN ('admin', 'viewer')),
    enabled INTEGER NOT NULL DEFAULT 1,
    password_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE admin_sessions (
    token_hash TEXT PRIMARY KEY,
    name TEXT NOT NULL REFERENCES admin_accounts(name),
    csrf_token TEXT NOT NULL,
    address TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    used_at INTEGER NOT NULL
);
CREATE INDEX admin_sessions_used ON admin_sessions(used_at);
CREATE INDEX admin_sessions_name ON admin_sessions(name);
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    who TEXT NOT NULL,
    address TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX audit_log_at ON audit_log(at);
)sql",
    // 4: roll-ups. A prompt keeps the site's local day of its opening (20261216), so that its
    // counts stay on that day when the zone setting or its rules change later, and a rebuild
    // puts them where the live updates did. The monthly table lets a report of whole months
    // read a row per month instead of one per day.
    R"sql(
ALTER TABLE prompts ADD COLUMN local_day INTEGER NOT NULL DEFAULT 0;
CREATE INDEX prompts_day ON prompts(local_day);
CREATE INDEX ratings_prompt ON ratings(prompt_id);
CREATE TABLE rollup_daily (
    day INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    branch TEXT NOT NULL,
    staff_name TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    invitations INTEGER NOT NULL,
    rated1 INTEGER NOT NULL,
    rated2 INTEGER NOT NULL,
    rated3 INTEGER NOT NULL,
    rated4 INTEGER NOT NULL,
    timeouts INTEGER NOT NULL,
    superseded INTEGER NOT NULL,
    late INTEGER NOT NULL,
    PRIMARY KEY (day, dev, staff_login, dept_code, branch)
) WITHOUT ROWID;
CREATE TABLE rollup_monthly (
    month INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    branch TEXT NOT NULL,
    staff_name TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    invitations INTEGER NOT NULL,
    rated1 INTEGER NOT NULL,
    rated2 INTEGER NOT NULL,
    rated3 INTEGER NOT NULL,
    rated4 INTEGER NOT NULL,
    timeouts INTEGER NOT NULL,
    superseded INTEGER NOT NULL,
    late INTEGER NOT NULL,
    PRIMARY KEY (month, dev, staff_login, dept_code, branch)
) WITHOUT ROWID;
)sql",
    // 5: the branches a manager's account is limited to (none: every branch)
    R"sql(
CREATE TABLE admin_account_branches (
    name TEXT NOT NULL REFERENCES admin_accounts(name),
    branch TEXT NOT NULL,
    PRIMARY KEY (name, branch)
) WITHOUT ROWID;
)sql",
    // 6: presence of evaluator pages per server instance, each instance under a lease, and failed
    // logins (a database of its own has one instance, but the tables are the same on both
    // backends)
    R"sql(
CREATE TABLE site_instances (
    instance TEXT PRIMARY KEY,
    expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE page_presence (
    instance TEXT NOT NULL REFERENCES site_instances(instance) ON DELETE CASCADE,
    dev INTEGER NOT NULL,
    PRIMARY KEY (instance, dev)
) WITHOUT ROWID;
CREATE INDEX page_presence_dev ON page_presence(dev);
CREATE TABLE login_failures (
    scope TEXT NOT NULL,
    key TEXT NOT NULL,
    since INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (scope, key)
) WITHOUT ROWID;
CREATE INDEX login_failures_since ON login_failures(since);
)sql",
    // 7: a notice's end. Notices stored before had none and stayed for good: they end here.
    R"sql(
ALTER TABLE device_state ADD COLUMN notice_until INTEGER NOT NULL DEFAULT 0;
UPDATE device_state SET notice = '';
)sql",
};

// The first schema with roll-ups: migrating past it fills them from the rows already there.
constexpr int kRollupSchema = 4;

// Ties the script count to kSchemaVersion: adding a script without raising the version, or the
// reverse, fails to compile. migrate indexes kMigrations by version, so the two must agree.
static_assert(std::size(kMigrations) == SqliteStore::kSchemaVersion);

// How long a statement waits on a lock held by another process before it fails with SQLITE_BUSY.
// fail reports that code as another program holding the database.
constexpr int kBusyTimeoutMs = 5000;

// Shared SQL builders ask for the n-th placeholder. SQLite numbers a plain "?" by its position in
// the text, so the number is not needed, and values are bound in the order the builder emitted
// them.
std::string sqlitePlaceholder(int)
{
    return "?";
}

// readStaff reads these columns by index, so the two change together. The last column tells only
// whether a photo exists, so reading staff never loads the photo blobs.
const char* const kStaffColumns = "id, login, work_no, name, dept_code, dept_name, branch, star, enabled, "
                                  "password_hash, sex, phone, added_at, photo IS NOT NULL";

} // namespace

// A prepared statement with bound parameters; steps throw StoreError with SQLite's own text.
class SqliteStore::Statement
{
public:
    // Prepared statements are kept for the next call of the same text: preparing costs more than
    // running most of them. One in use is taken out of the cache, so a statement running inside
    // another of the same text gets one of its own.
    Statement(SqliteStore& store, const char* sql) : m_store(store), m_sql(sql)
    {
        if (const auto cached = store.m_statements.find(m_sql); cached != store.m_statements.end()) {
            m_stmt = cached->second;
            store.m_statements.erase(cached);
            return;
        }
        // A length of -1 makes SQLite read up to the terminating NUL. On failure fail throws with
        // SQLite's message, and no destructor runs, because construction did not finish.
        if (sqlite3_prepare_v2(store.m_db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            store.fail("prepare");
    }
    // Reset and cleared bindings let a cached handle start fresh on its next use, instead of
    // keeping an open read and old values. The handle goes back into the cache only while the
    // cache holds fewer than kCachedStatements and no handle of the same text is already there.
    // emplace fails when a nested Statement of the same SQL returned its handle first. Otherwise
    // the handle is finalized.
    ~Statement()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        if (m_store.m_statements.size() < kCachedStatements && m_store.m_statements.emplace(m_sql, m_stmt).second)
            return;
        sqlite3_finalize(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value)
    {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Statement& bind(int index, const std::string& value)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time. The string may therefore be a
        // temporary, such as std::string() or an adminRoleName result, that is gone before step.
        sqlite3_bind_text(m_stmt, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(int index, const std::string& value)
    {
        // Binds as a BLOB so the column holds the raw bytes. text() reads them back the same way.
        sqlite3_bind_blob(m_stmt, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindNull(int index)
    {
        sqlite3_bind_null(m_stmt, index);
        return *this;
    }
    // True while there is a row.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // Any other code (busy, constraint, I/O) goes to fail, which throws. The destructor then
        // resets the handle as the exception unwinds.
        m_store.fail("step");
    }
    // Steps to the end for statements whose rows, if any, are not wanted. sqlite3_changes
    // afterwards counts the rows the statement wrote.
    void run()
    {
        while (step()) {
        }
    }
    // Lets one handle run again in a loop with new values, as appendCallEvents and the roll-up
    // rebuild do. SQLite accepts binds only on a statement that is fresh or reset.
    void reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string text(int column) const
    {
        // Reads through sqlite3_column_blob, so TEXT and BLOB columns alike (the photo among them)
        // come back as their exact bytes, embedded NULs included. The pointer is taken before the
        // byte count, the order SQLite requires. A NULL column or a zero-length value gives an
        // empty string.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
        return data ? std::string(data, size_t(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    // readStateRow relies on this: a NULL duty_login means nobody is on duty.
    bool isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

private:
    // A cap on idle handles. Texts built per call (report filters, branch lists) vary, and once
    // the cap is reached, new texts are finalized after use instead of growing the cache.
    static constexpr size_t kCachedStatements = 96;
    SqliteStore& m_store;
    // An owned copy: it is the cache key, and callers often pass c_str() of a temporary string
    // that ends with the full expression that built this Statement.
    std::string m_sql;
    sqlite3_stmt* m_stmt = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class SqliteStore::Transaction
{
public:
    // IMMEDIATE takes the write lock at BEGIN. A transaction that reads and then writes therefore
    // cannot be refused halfway when it tries to upgrade its lock. Waiting for the lock is bounded
    // by kBusyTimeoutMs.
    explicit Transaction(SqliteStore& store) : m_store(store) { store.exec("BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        // Runs on every exit that did not commit, early returns included, such as an unknown pair
        // code or a refused edit. Errors are ignored because a destructor must not throw during
        // unwinding.
        if (!m_done)
            sqlite3_exec(m_store.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit()
    {
        // If COMMIT fails, exec throws before m_done is set, so the destructor still rolls back.
        m_store.exec("COMMIT");
        m_done = true;
    }

private:
    SqliteStore& m_store;
    bool m_done = false;
};

SqliteStore::SqliteStore(const std::string& path, bool create, LocalCalendar calendar)
    : m_path(path), m_calendar(std::move(calendar))
{
    // Without create, a missing file is an error rather than a new empty database. NOMUTEX drops
    // SQLite's own per-connection locking; m_mutex serializes use of the connection instead.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a connection even when it fails, and that connection must
        // still be closed. A null handle means SQLite could not allocate one.
        const std::string reason = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw StoreError("cannot open the database " + path + ": " + reason);
    }
    // Extended codes carry the specific reason. fail still finds the primary code in their low
    // byte.
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    try {
        // Reading the schema first tells a file that is not a database from the rest.
        exec("SELECT count(*) FROM sqlite_master");
        {
            Statement wal(*this, "PRAGMA journal_mode=WAL");
            if (!wal.step() || wal.text(0) != "wal")
                throw StoreError("the database " + path + " cannot be written (WAL mode refused)");
        }
        // In WAL mode NORMAL syncs at checkpoints rather than at each commit: a power loss can
        // drop the last commits but does not damage the file. DurableCommit and syncWal give the
        // sync back to the changes that must not be lost.
        exec("PRAGMA synchronous=NORMAL");
        // SQLite leaves foreign keys off unless each connection turns them on. Without this, the
        // REFERENCES clauses and page_presence's ON DELETE CASCADE would not apply.
        exec("PRAGMA foreign_keys=ON");
        migrate();
        // The checkpointer is made only after the schema is current, so a failed migration leaves
        // nothing watching the connection.
        m_checkpointer = std::make_unique<WalCheckpointer>(path);
        m_checkpointer->watch(m_db);
    } catch (...) {
        // A throwing constructor runs no destructor, so this block releases what was opened and
        // rethrows. Cached handles are finalized before the close, because sqlite3_close refuses a
        // connection that still has prepared statements.
        m_checkpointer.reset();
        finalizeStatements();
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

// Each cached handle must be finalized before sqlite3_close. After this the cache is empty.
void SqliteStore::finalizeStatements()
{
    for (const auto& [sql, stmt] : m_statements)
        sqlite3_finalize(stmt);
    m_statements.clear();
}

SqliteStore::~SqliteStore()
{
    // The last connection to close checkpoints what is left and removes the log.
    sqlite3_wal_hook(m_db, nullptr, nullptr);
    // The WAL hook is cleared before the checkpointer is destroyed, and the statements are
    // finalized before the close. This is the same order as the constructor's failure path.
    m_checkpointer.reset();
    finalizeStatements();
    sqlite3_close(m_db);
}

// Turns the connection's last error into an exception and always throws. A constraint failure
// (unique, primary key, foreign key, check) becomes StoreConflict, so callers can tell a
// conflicting write from a broken database. Everything else becomes StoreError, with a hint for
// whoever runs the site. It must be called right after the failing call, before another call on
// m_db replaces the error.
void SqliteStore::fail(const std::string& what)
{
    // The low byte of an extended code is its primary code; for example, SQLITE_CONSTRAINT_UNIQUE
    // reduces to SQLITE_CONSTRAINT.
    const int code = sqlite3_extended_errcode(m_db);
    std::string text = "database " + m_path + ": " + sqlite3_errmsg(m_db);
    if ((code & 0xff) == SQLITE_CONSTRAINT)
        throw StoreConflict(text);
    if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT)
        text += " (the file is not a Vantrel site database or is damaged; restore a backup)";
    else if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
        text += " (another program holds the database)";
    else if ((code & 0xff) == SQLITE_READONLY || (code & 0xff) == SQLITE_CANTOPEN)
        text += " (check the data folder's owner and permissions)";
    else if ((code & 0xff) == SQLITE_FULL)
        text += " (the disk is full)";
    (void)what;
    throw StoreError(text);
}

void SqliteStore::exec(const char* sql)
{
    // sqlite3_exec runs every statement in the text in turn, so a migration script of many
    // statements goes through this in one call. It takes no parameters and discards any rows.
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(sql);
}

// Runs inside one transaction. If any script fails, the database stays at its old version with
// nothing half applied, because SQLite rolls back schema changes and user_version with the rest.
void SqliteStore::migrate()
{
    Transaction tx(*this);
    int64_t version = 0;
    {
        // A file no migration has touched, such as a newly created one, reports 0.
        Statement s(*this, "PRAGMA user_version");
        if (s.step())
            version = s.integer(0);
    }
    if (version > kSchemaVersion)
        throw StoreError("the database " + m_path + " has schema version " + std::to_string(version) +
                         ", newer than this vantrel-site knows (" + std::to_string(kSchemaVersion) +
                         "); install the newer vantrel-site or restore a backup");
    // Example: a database at version 2 runs kMigrations[2] through kMigrations[6], which are
    // migrations 3 to 7. After each script, user_version is set to 3, 4, and so on up to 7.
    for (int64_t v = version; v < kSchemaVersion; ++v) {
        exec(kMigrations[v]);
        exec(("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
    }
    // Only a database that had rows before schema 4 needs its roll-ups filled. Version 0 starts
    // empty, and versions 4 and up kept their roll-ups current as they went. The rebuild runs
    // after every script, so it sees local_day and both roll-up tables.
    if (version > 0 && version < kRollupSchema)
        rebuildRollupsLocked();
    tx.commit();
}

// --- staff

namespace {

// Reads a row laid out as kStaffColumns, by position.
StaffMember readStaff(const auto& s)
{
    StaffMember m;
    m.id = s.integer(0);
    m.login = s.text(1);
    m.workNo = s.text(2);
    m.name = s.text(3);
    m.deptCode = s.text(4);
    m.deptName = s.text(5);
    m.branch = s.text(6);
    m.star = int(s.integer(7));
    m.enabled = s.integer(8) != 0;
    m.passwordHash = s.text(9);
    m.sex = s.text(10);
    m.phone = s.text(11);
    m.addedAt = s.integer(12);
    m.hasPhoto = s.integer(13) != 0;
    return m;
}

} // namespace

std::optional<StaffMember> SqliteStore::findStaff(const std::string& login)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, (std::string("SELECT ") + kStaffColumns + " FROM staff WHERE login = ?").c_str());
    s.bind(1, login);
    if (!s.step())
        return std::nullopt;
    return readStaff(s);
}

std::vector<StaffMember> SqliteStore::listStaff()
{
    std::lock_guard lock(m_mutex);
    // Ordered by login, so the list comes back in the same order on every call.
    Statement s(*this, (std::string("SELECT ") + kStaffColumns + " FROM staff ORDER BY login").c_str());
    std::vector<StaffMember> list;
    while (s.step())
        list.push_back(readStaff(s));
    return list;
}

// Writes one member inside the caller's transaction. On update, an empty passwordHash leaves the
// stored hash alone, so an edit without a new password keeps the old one; the insert stores
// whatever hash it is given. A null or empty photo keeps the stored photo, so nothing here ever
// clears one.
void SqliteStore::insertOrUpdateStaff(const StaffMember& m, const std::string* photo, bool update)
{
    if (update) {
        Statement s(*this, "UPDATE staff SET work_no=?, name=?, dept_code=?, dept_name=?, branch=?, star=?, "
                           "enabled=?, sex=?, phone=? WHERE login=?");
        s.bind(1, m.workNo).bind(2, m.name).bind(3, m.deptCode).bind(4, m.deptName).bind(5, m.branch);
        s.bind(6, m.star).bind(7, m.enabled ? 1 : 0).bind(8, m.sex).bind(9, m.phone).bind(10, m.login);
        s.run();
        // Zero changed rows means no member has this login, since SQLite counts matched rows even
        // when the values are the same. The throw leaves the caller's transaction to roll back.
        if (sqlite3_changes(m_db) == 0)
            throw StoreConflict("no staff member with login " + m.login);
        if (!m.passwordHash.empty()) {
            Statement p(*this, "UPDATE staff SET password_hash=? WHERE login=?");
            p.bind(1, m.passwordHash).bind(2, m.login).run();
        }
    } else {
        // A login or work number that is already taken breaks a UNIQUE constraint, which fail
        // turns into StoreConflict.
        Statement s(*this, "INSERT INTO staff (login, work_no, name, dept_code, dept_name, branch, star, enabled, "
                           "password_hash, sex, phone, added_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
        s.bind(1, m.login).bind(2, m.workNo).bind(3, m.name).bind(4, m.deptCode).bind(5, m.deptName);
        s.bind(6, m.branch).bind(7, m.star).bind(8, m.enabled ? 1 : 0).bind(9, m.passwordHash).bind(10, m.sex);
        s.bind(11, m.phone).bind(12, m.addedAt);
        s.run();
    }
    if (photo && !photo->empty()) {
        Statement p(*this, "UPDATE staff SET photo=? WHERE login=?");
        p.bindBlob(1, *photo).bind(2, m.login).run();
    }
}

void SqliteStore::addStaff(const StaffMember& member, const std::string& photo)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    // The insert and the photo update are two statements; the transaction keeps a member from
    // being stored without the photo that came with it.
    insertOrUpdateStaff(member, &photo, false);
    tx.commit();
}

void SqliteStore::updateStaff(const StaffMember& member, const std::optional<std::string>& photo)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    insertOrUpdateStaff(member, photo ? &*photo : nullptr, true);
    tx.commit();
}

void SqliteStore::setPasswordHash(const std::string& login, const std::string& hash)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "UPDATE staff SET password_hash=? WHERE login=?");
    s.bind(1, hash).bind(2, login).run();
    if (sqlite3_changes(m_db) == 0)
        throw StoreConflict("no staff member with login " + login);
}

void SqliteStore::setEnabled(const std::string& login, bool enabled)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "UPDATE staff SET enabled=? WHERE login=?");
    s.bind(1, enabled ? 1 : 0).bind(2, login).run();
    if (sqlite3_changes(m_db) == 0)
        throw StoreConflict("no staff member with login " + login);
}

void SqliteStore::importStaff(const std::vector<StaffImportRow>& rows)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    // All rows share one transaction. A row that conflicts, such as a work number held by another
    // login, throws, and the whole import rolls back with it.
    for (const StaffImportRow& row : rows) {
        bool exists = false;
        {
            // Whether the login exists decides between insert and update; an update then rewrites
            // every field except the login.
            Statement s(*this, "SELECT 1 FROM staff WHERE login=?");
            s.bind(1, row.member.login);
            exists = s.step();
        }
        insertOrUpdateStaff(row.member, &row.photo, exists);
    }
    tx.commit();
}

std::optional<std::string> SqliteStore::photoByWorkNo(const std::string& workNo)
{
    std::lock_guard lock(m_mutex);
    // Looks up by work number, not login. An unknown number and a member without a photo both give
    // nullopt.
    Statement s(*this, "SELECT photo FROM staff WHERE work_no=? AND photo IS NOT NULL");
    s.bind(1, workNo);
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

// --- devices

std::optional<Device> SqliteStore::findDevice(int32_t dev)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "SELECT dev, name, branch, added_at FROM devices WHERE dev=?");
    s.bind(1, dev);
    if (!s.step())
        return std::nullopt;
    // Device's fields are filled in the order of the select.
    return Device{int32_t(s.integer(0)), s.text(1), s.text(2), s.integer(3)};
}

std::vector<Device> SqliteStore::listDevices()
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "SELECT dev, name, branch, added_at FROM devices ORDER BY dev");
    std::vector<Device> list;
    while (s.step())
        list.push_back({int32_t(s.integer(0)), s.text(1), s.text(2), s.integer(3)});
    return list;
}

void SqliteStore::addDevice(const Device& device)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "INSERT INTO devices (dev, name, branch, added_at) VALUES (?,?,?,?)");
    // A device number already present breaks the primary key and throws StoreConflict.
    s.bind(1, device.dev).bind(2, device.name).bind(3, device.branch).bind(4, device.addedAt).run();
}

bool SqliteStore::removeDevice(int32_t dev)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    Statement s(*this, "DELETE FROM devices WHERE dev=?");
    s.bind(1, dev).run();
    // Reports whether a device row existed, but the deletes below run either way, so leftover rows
    // of an already removed number go too. device_state rows are left for expireSessions to clear.
    const bool removed = sqlite3_changes(m_db) > 0;
    // Its terminals connect again and are refused, and its pages are paired no more.
    for (const char* sql : {"DELETE FROM sessions WHERE dev=?", "DELETE FROM pair_codes WHERE dev=?",
                            "DELETE FROM page_tokens WHERE dev=?"}) {
        Statement s(*this, sql);
        s.bind(1, dev).run();
    }
    tx.commit();
    return removed;
}

// --- evaluator pages

void SqliteStore::createPairCode(const std::string& codeHash, int32_t dev, int64_t now, int64_t expiresAt)
{
    std::lock_guard lock(m_mutex);
    // Keeps one pending code per device: dev is UNIQUE, so a new code overwrites the old one's
    // hash and times, and the old code no longer matches. A hash already held by another device
    // breaks the primary key and throws StoreConflict.
    Statement s(*this, "INSERT INTO pair_codes (code_hash, dev, created_at, expires_at) VALUES (?,?,?,?) "
                       "ON CONFLICT (dev) DO UPDATE SET code_hash=excluded.code_hash, created_at=excluded.created_at, "
                       "expires_at=excluded.expires_at");
    s.bind(1, codeHash).bind(2, dev).bind(3, now).bind(4, expiresAt).run();
}

std::optional<int32_t> SqliteStore::redeemPairCode(const std::string& codeHash, const std::string& tokenHash,
                                                   int64_t now)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    // Joining devices makes a code whose device is gone look the same as an unknown code.
    Statement find(*this, "SELECT c.dev, c.expires_at FROM pair_codes c JOIN devices d ON d.dev = c.dev "
                          "WHERE c.code_hash=?");
    find.bind(1, codeHash);
    // Nothing was written, so returning without a commit lets the destructor roll back an empty
    // transaction.
    if (!find.step())
        return std::nullopt;
    const auto dev = int32_t(find.integer(0));
    const int64_t expiresAt = find.integer(1);
    // Spent either way: a code is tried once.
    Statement spend(*this, "DELETE FROM pair_codes WHERE code_hash=?");
    spend.bind(1, codeHash).run();
    // The deletion is committed even for an expired code. Example: with expiresAt 1000, a redeem
    // at now 1000 succeeds and one at now 1001 fails.
    if (now > expiresAt) {
        tx.commit();
        return std::nullopt;
    }
    Statement token(*this, "INSERT INTO page_tokens (token_hash, dev, created_at) VALUES (?,?,?)");
    // A token hash that already exists throws StoreConflict. The rollback then restores the code,
    // so the spend does not stick.
    token.bind(1, tokenHash).bind(2, dev).bind(3, now).run();
    tx.commit();
    return dev;
}

std::optional<PageToken> SqliteStore::findPageToken(const std::string& tokenHash)
{
    std::lock_guard lock(m_mutex);
    // A revoked token is still found, with its flag set, so callers can tell a revoked token from
    // an unknown one.
    Statement s(*this, "SELECT dev, revoked_at IS NOT NULL FROM page_tokens WHERE token_hash=?");
    s.bind(1, tokenHash);
    if (!s.step())
        return std::nullopt;
    return PageToken{int32_t(s.integer(0)), s.integer(1) != 0};
}

int SqliteStore::revokePageTokens(int32_t dev, int64_t now)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    // Counts only tokens not yet revoked; tokens revoked earlier keep their first revoke time.
    Statement revoke(*this, "UPDATE page_tokens SET revoked_at=? WHERE dev=? AND revoked_at IS NULL");
    revoke.bind(1, now).bind(2, dev).run();
    const int revoked = sqlite3_changes(m_db);
    // Dropping the pending code means the device cannot be paired again with a code handed out
    // before the revoke.
    Statement codes(*this, "DELETE FROM pair_codes WHERE dev=?");
    codes.bind(1, dev).run();
    tx.commit();
    return revoked;
}

// --- sessions

void SqliteStore::createSession(const std::string& id, int32_t dev, int64_t now)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    Statement s(*this, "INSERT INTO sessions (id, dev, created_at, used_at) VALUES (?,?,?,?)");
    // The id is the primary key, so a repeated id throws StoreConflict and rolls back.
    s.bind(1, id).bind(2, dev).bind(3, now).bind(4, now).run();
    // A terminal that connects again and again must not fill the table: the device keeps its
    // newest sessions only.
    Statement trim(*this, "DELETE FROM sessions WHERE dev=? AND id NOT IN (SELECT id FROM sessions WHERE dev=? "
                          "ORDER BY used_at DESC, created_at DESC LIMIT ?)");
    // Example: with a limit of N and N sessions already present, the insert makes N+1 and the trim
    // deletes the one used least recently. The new row has used_at equal to now, so it ranks first
    // unless another row carries a later time.
    trim.bind(1, dev).bind(2, dev).bind(3, kMaxSessionsPerDevice).run();
    tx.commit();
}

std::optional<int32_t> SqliteStore::useSession(const std::string& id, int64_t now, int64_t idleMs)
{
    std::lock_guard lock(m_mutex);
    // The WHERE clause enforces the idle limit. Example: with idleMs 600000 and now 1000000, only
    // sessions with used_at of 400000 or more are found.
    Statement s(*this, "SELECT dev, used_at FROM sessions WHERE id=? AND used_at>=?");
    s.bind(1, id).bind(2, now - idleMs);
    if (!s.step())
        return std::nullopt;
    const auto dev = int32_t(s.integer(0));
    // used_at is rewritten only when it is older than sessionTouchMs(idleMs), so most uses stay
    // reads. The used_at<now guard never moves the value backwards if another process wrote a
    // later time.
    if (s.integer(1) < now - sessionTouchMs(idleMs)) {
        Statement touch(*this, "UPDATE sessions SET used_at=? WHERE id=? AND used_at<?");
        touch.bind(1, now).bind(2, id).bind(3, now).run();
    }
    return dev;
}

int SqliteStore::forgetSessions()
{
    std::lock_guard lock(m_mutex);
    exec("DELETE FROM sessions");
    return sqlite3_changes(m_db);
}

int SqliteStore::expireSessions(int64_t before)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    // Expired sessions go first, so the cleanup below already counts them as gone. A state row
    // stays while its device is registered, still has a session, or holds an open prompt
    // (prompt_id not 0).
    Statement s(*this, "DELETE FROM sessions WHERE used_at<?");
    s.bind(1, before).run();
    const int expired = sqlite3_changes(m_db);
    // An unregistered address (--open-devices) leaves no state behind once nobody is on it.
    exec("DELETE FROM device_state WHERE dev NOT IN (SELECT dev FROM devices) AND dev NOT IN (SELECT dev FROM "
         "sessions) AND prompt_id=0");
    tx.commit();
    return expired;
}

// --- device state

namespace {

// readStateRow reads these by position. notice_until comes last because migration 7 added it.
const char* const kStateColumns =
    "dev, duty_login, duty_work_no, duty_name, duty_dept_code, duty_dept_name, duty_branch, duty_star, paused, "
    "screen, notice, prompt_id, wait_seconds, deadline, last_rating, last_rating_at, updated_at, notice_until";

DeviceState readStateRow(const auto& s)
{
    DeviceState d;
    d.dev = int32_t(s.integer(0));
    // writeChange stores NULL in duty_login when nobody is on duty, with empty text in the other
    // duty columns.
    if (!s.isNull(1))
        d.duty = DutySnapshot{s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), int(s.integer(7))};
    d.paused = s.integer(8) != 0;
    d.screen = s.text(9);
    d.notice = s.text(10);
    d.promptId = s.integer(11);
    d.waitSeconds = int32_t(s.integer(12));
    d.deadline = s.integer(13);
    d.lastRating = int(s.integer(14));
    d.lastRatingAt = s.integer(15);
    d.updatedAt = s.integer(16);
    d.noticeUntil = s.integer(17);
    return d;
}

} // namespace

// A device with no row yet gets a default state with only dev set; writeChange can store that as
// its first row. Callers hold m_mutex.
DeviceState SqliteStore::readState(int32_t dev)
{
    Statement s(*this, (std::string("SELECT ") + kStateColumns + " FROM device_state WHERE dev=?").c_str());
    s.bind(1, dev);
    if (!s.step()) {
        DeviceState fresh;
        fresh.dev = dev;
        return fresh;
    }
    return readStateRow(s);
}

DeviceState SqliteStore::deviceState(int32_t dev)
{
    std::lock_guard lock(m_mutex);
    return readState(dev);
}

std::vector<DeviceState> SqliteStore::deviceStates()
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, (std::string("SELECT ") + kStateColumns + " FROM device_state ORDER BY dev").c_str());
    std::vector<DeviceState> list;
    while (s.step())
        list.push_back(readStateRow(s));
    return list;
}

// The commit in its scope reaches the disk before it returns; the level goes back after it.
class SqliteStore::DurableCommit
{
public:
    // Raising the level may throw, and it does so before any transaction starts. When on is false,
    // nothing changes at all.
    DurableCommit(SqliteStore& store, bool on) : m_store(store), m_on(on)
    {
        if (on)
            store.setDurable(true);
    }
    // Lowering the level ignores errors, because this runs in a destructor. Leaving the level
    // raised would make every later commit sync as well.
    ~DurableCommit()
    {
        if (m_on)
            m_store.setDurable(false);
    }
    DurableCommit(const DurableCommit&) = delete;
    DurableCommit& operator=(const DurableCommit&) = delete;

private:
    SqliteStore& m_store;
    bool m_on;
};

void SqliteStore::setDurable(bool durable)
{
    // The level is read when the transaction commits, so it may change inside one.
    if (durable)
        exec("PRAGMA synchronous=FULL");
    else
        sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

DeviceState SqliteStore::applyChange(const DeviceChange& change)
{
    std::lock_guard lock(m_mutex);
    // durable is declared before tx, so it is destroyed after it. synchronous=FULL is therefore in
    // force when the commit happens and is lowered only afterwards, whether the commit succeeded
    // or rolled back.
    const DurableCommit durable(*this, change.durable);
    Transaction tx(*this);
    DeviceState state = writeChange(change);
    tx.commit();
    return state;
}

std::optional<DeviceState> SqliteStore::changeDevice(int32_t dev, int64_t at, const DeviceEdit& edit)
{
    std::lock_guard lock(m_mutex);
    // BEGIN IMMEDIATE takes the write lock before the read: another process (a command line
    // tool) cannot change the row between the two.
    Transaction tx(*this);
    DeviceChange change;
    change.at = at;
    // The edit starts from the stored row, read under the write lock BEGIN IMMEDIATE already
    // holds.
    change.state = readState(dev);
    // A refused edit writes nothing. Returning leaves the destructor to roll back and release the
    // write lock.
    if (!edit(change))
        return std::nullopt;
    DeviceState state = writeChange(change);
    tx.commit();
    // The level may not change inside a transaction, and whether this one must be durable is known
    // only now: what FULL would have done at the commit, sync the WAL, is done here.
    if (change.durable)
        syncWal();
    return state;
}

void SqliteStore::syncWal()
{
    // Asks SQLite for its own handle on the journal, which is the WAL file in WAL mode. A failed
    // call or a missing handle or methods table means there is no log to sync, and the durable
    // change is reported as not saved.
    sqlite3_file* wal = nullptr;
    if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || !wal || !wal->pMethods)
        throw StoreError("database " + m_path + ": its write-ahead log cannot be found to sync it");
    // Syncs through the VFS that SQLite already uses for the file, so the bytes of the commit just
    // made reach the disk before changeDevice returns.
    if (wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL) != SQLITE_OK)
        throw StoreError("database " + m_path + ": the write-ahead log cannot be synced to the disk");
}

// Writes a change in an order the later steps rely on: the old prompt ends first, then the rating
// is stored, then a new prompt opens, and its id goes into the state row written last. Callers
// hold the mutex and an open transaction. The roll-up counts move with each write, so they match
// what rebuildRollupsLocked would compute from the same rows.
DeviceState SqliteStore::writeChange(const DeviceChange& change)
{
    DeviceState state = change.state;
    if (change.endPrompt) {
        Statement s(*this, "UPDATE prompts SET end_kind=?, ended_at=?, rating=? WHERE id=? AND end_kind IS NULL");
        s.bind(1, std::string(promptEndName(change.endPrompt->second))).bind(2, change.at);
        // A rating value is stored only for a Rated end that carries a rating; a timeout or a
        // superseded prompt stores 0.
        s.bind(3, change.endPrompt->second == PromptEnd::Rated && change.rating ? change.rating->rating : 0);
        s.bind(4, change.endPrompt->first).run();
        // A prompt that had ended already adds nothing: each prompt ends once in the counts too.
        if (sqlite3_changes(m_db) == 1)
            addToPromptRollups(change.endPrompt->first, RollupCounts::ended(promptEndName(change.endPrompt->second),
                                                                            change.rating ? change.rating->rating : 0));
    }
    if (change.rating) {
        const RatingRow& r = change.rating.value();
        // rating_id is the primary key, so a rating id seen before throws StoreConflict. The CHECK
        // rejects levels outside 1 to 4 the same way. Either failure rolls back the whole change.
        Statement s(*this, "INSERT INTO ratings (rating_id, prompt_id, dev, rating, late, at) VALUES (?,?,?,?,?,?)");
        s.bind(1, r.ratingId).bind(2, r.promptId).bind(3, r.dev).bind(4, r.rating).bind(5, r.late ? 1 : 0);
        s.bind(6, r.at).run();
        // A late rating counts on its prompt's day and key, not on the day it arrived.
        if (r.late)
            addToPromptRollups(r.promptId, RollupCounts::lateRating());
    }
    if (change.openPrompt) {
        // The duty comes from the state being written, so a prompt opened with nobody on duty
        // stores empty names.
        const DutySnapshot duty = state.duty.value_or(DutySnapshot{});
        // The same day number goes into the prompt row and into the roll-up key below, so live
        // counts and a later rebuild land on the same day.
        const int32_t day = m_calendar.dateOf(change.at).number();
        Statement s(*this, "INSERT INTO prompts (dev, staff_login, staff_work_no, staff_name, dept_code, dept_name, "
                           "branch, opened_at, deadline, local_day) VALUES (?,?,?,?,?,?,?,?,?,?)");
        s.bind(1, state.dev).bind(2, duty.login).bind(3, duty.workNo).bind(4, duty.name).bind(5, duty.deptCode);
        s.bind(6, duty.deptName).bind(7, duty.branch).bind(8, change.at).bind(9, state.deadline).bind(10, day).run();
        // The new prompt's id becomes the state's prompt_id written below.
        state.promptId = sqlite3_last_insert_rowid(m_db);
        addToRollups({day, state.dev, duty.login, duty.deptCode, duty.branch}, {duty.name, duty.deptName},
                     RollupCounts::opened());
    }
    // Later than the state it follows, whatever the clock of the process that made the change:
    // the pages order a device's states by it, and instances' clocks differ a little.
    state.updatedAt = std::max(change.at, change.state.updatedAt + 1);
    // INSERT OR REPLACE replaces the whole row for the device, so every column is bound. A column
    // left out of this list would silently go back to its default.
    Statement s(*this, "INSERT OR REPLACE INTO device_state (dev, duty_login, duty_work_no, duty_name, duty_dept_code, "
                       "duty_dept_name, duty_branch, duty_star, paused, screen, notice, prompt_id, wait_seconds, "
                       "deadline, last_rating, last_rating_at, updated_at, notice_until) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, state.dev);
    if (state.duty) {
        s.bind(2, state.duty->login).bind(3, state.duty->workNo).bind(4, state.duty->name);
        s.bind(5, state.duty->deptCode).bind(6, state.duty->deptName).bind(7, state.duty->branch);
        s.bind(8, state.duty->star);
    } else {
        // The other duty columns are NOT NULL, so an empty duty writes empty text and 0 in them.
        s.bindNull(2).bind(3, std::string()).bind(4, std::string()).bind(5, std::string()).bind(6, std::string());
        s.bind(7, std::string()).bind(8, 0);
    }
    s.bind(9, state.paused ? 1 : 0).bind(10, state.screen).bind(11, state.notice).bind(12, state.promptId);
    s.bind(13, state.waitSeconds).bind(14, state.deadline).bind(15, state.lastRating).bind(16, state.lastRatingAt);
    s.bind(17, state.updatedAt).bind(18, state.noticeUntil).run();
    return state;
}

std::optional<RatingRow> SqliteStore::findRating(const std::string& ratingId)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "SELECT rating_id, prompt_id, dev, rating, late, at FROM ratings WHERE rating_id=?");
    s.bind(1, ratingId);
    if (!s.step())
        return std::nullopt;
    // RatingRow's fields are filled in the order of the select.
    return RatingRow{s.text(0),         s.integer(1),      int32_t(s.integer(2)),
                     int(s.integer(3)), s.integer(4) != 0, s.integer(5)};
}

std::vector<std::pair<int32_t, int64_t>> SqliteStore::promptsDueBefore(int64_t time)
{
    std::lock_guard lock(m_mutex);
    // deadline>0 skips prompts that have no deadline. The strict < means a prompt whose deadline
    // equals time is not yet due. Results come oldest id first, and the partial index on open
    // prompts' deadline serves the query.
    Statement s(*this, "SELECT dev, id FROM prompts WHERE end_kind IS NULL AND deadline>0 AND deadline<? ORDER BY id");
    s.bind(1, time);
    std::vector<std::pair<int32_t, int64_t>> due;
    while (s.step())
        due.emplace_back(int32_t(s.integer(0)), s.integer(1));
    return due;
}

namespace {

// readPrompt reads these by position. coalesce gives an open prompt an empty end instead of NULL.
const char* const kPromptColumns = "id, dev, staff_login, staff_work_no, staff_name, dept_code, dept_name, branch, "
                                   "opened_at, deadline, coalesce(end_kind, ''), ended_at, rating, local_day";

PromptRecord readPrompt(const auto& s)
{
    PromptRecord p;
    p.id = s.integer(0);
    p.dev = int32_t(s.integer(1));
    // Prompts do not store a star, so the snapshot's star is 0.
    p.duty = DutySnapshot{s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), s.text(7), 0};
    p.openedAt = s.integer(8);
    p.deadline = s.integer(9);
    p.end = s.text(10);
    p.endedAt = s.integer(11);
    p.rating = int(s.integer(12));
    p.localDay = int32_t(s.integer(13));
    return p;
}

} // namespace

std::optional<PromptRecord> SqliteStore::findPrompt(int64_t id)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, (std::string("SELECT ") + kPromptColumns + " FROM prompts WHERE id=?").c_str());
    s.bind(1, id);
    if (!s.step())
        return std::nullopt;
    return readPrompt(s);
}

std::vector<PromptRecord> SqliteStore::prompts(int64_t from, int64_t to)
{
    std::lock_guard lock(m_mutex);
    // The range is half-open on opened_at: from is included and to is not.
    Statement s(*this, (std::string("SELECT ") + kPromptColumns +
                        " FROM prompts WHERE opened_at>=? AND opened_at<? ORDER BY id")
                           .c_str());
    s.bind(1, from).bind(2, to);
    std::vector<PromptRecord> list;
    while (s.step())
        list.push_back(readPrompt(s));
    return list;
}

std::vector<StoredRating> SqliteStore::ratings(int64_t from, int64_t to, const std::vector<std::string>& branches)
{
    // The join supplies the staff snapshot taken when the prompt opened, not the directory as it
    // is now. The range is half-open on the rating's time. Ties on time are ordered by rating id,
    // so the order is stable. The SQL is built before the lock is taken.
    const std::string sql = "SELECT r.rating_id, r.prompt_id, r.dev, r.rating, r.late, r.at, p.staff_login, "
                            "p.staff_work_no, p.staff_name, p.dept_code, p.dept_name, p.branch FROM ratings r "
                            "JOIN prompts p ON p.id = r.prompt_id WHERE r.at>=? AND r.at<?" +
                            branchListSql("p.branch", branches.size(), 3, sqlitePlaceholder) +
                            " ORDER BY r.at, r.rating_id";
    std::lock_guard lock(m_mutex);
    Statement s(*this, sql.c_str());
    s.bind(1, from).bind(2, to);
    for (size_t i = 0; i < branches.size(); ++i)
        s.bind(3 + int(i), branches[i]);
    std::vector<StoredRating> list;
    while (s.step()) {
        StoredRating r;
        r.row = RatingRow{s.text(0),         s.integer(1),      int32_t(s.integer(2)),
                          int(s.integer(3)), s.integer(4) != 0, s.integer(5)};
        r.duty = DutySnapshot{s.text(6), s.text(7), s.text(8), s.text(9), s.text(10), s.text(11), 0};
        list.push_back(std::move(r));
    }
    return list;
}

// --- call events and upkeep

void SqliteStore::appendCallEvents(const std::vector<CallEvent>& events)
{
    // An empty batch returns before taking the lock or opening a transaction. A whole batch is one
    // transaction, and so one commit, rather than one per event.
    if (events.empty())
        return;
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    Statement s(*this,
                "INSERT INTO call_events (at, dev, method, staff_login, args, code, text) VALUES (?,?,?,?,?,?,?)");
    for (const CallEvent& e : events) {
        s.bind(1, e.at).bind(2, e.dev).bind(3, e.method).bind(4, e.staffLogin).bind(5, e.args).bind(6, e.code);
        s.bind(7, e.text).run();
        // The same handle is reused for the next event, which needs a reset before it can be bound
        // again.
        s.reset();
    }
    tx.commit();
}

int64_t SqliteStore::callEventCount()
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "SELECT count(*) FROM call_events");
    // count(*) always yields a row; the 0 is only a fallback.
    return s.step() ? s.integer(0) : 0;
}

int64_t SqliteStore::purgeCallEvents(int64_t before)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "DELETE FROM call_events WHERE at<?");
    s.bind(1, before).run();
    // Returns how many events were older than before and removed.
    return sqlite3_changes(m_db);
}

void SqliteStore::backup(const std::string& file)
{
    std::lock_guard lock(m_mutex);
    // The copy is written under a temporary name and renamed only when it is complete, so file is
    // never left holding half a backup.
    const std::string temporary = file + ".part";
    sqlite3* target = nullptr;
    if (sqlite3_open_v2(temporary.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        const std::string reason = target ? sqlite3_errmsg(target) : "out of memory";
        sqlite3_close(target);
        throw StoreError("cannot write the backup " + temporary + ": " + reason);
    }
    sqlite3_backup* job = sqlite3_backup_init(target, "main", m_db, "main");
    // A step of -1 copies every page in one pass. A failed init leaves no job, and the target's
    // error code stands in for the step's result.
    int rc = job ? sqlite3_backup_step(job, -1) : sqlite3_errcode(target);
    if (job)
        sqlite3_backup_finish(job);
    if (rc == SQLITE_DONE)
        rc = sqlite3_exec(target, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    // The message belongs to the target handle, so it is read before that handle is closed.
    const std::string reason = sqlite3_errmsg(target);
    sqlite3_close(target);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::remove(temporary.c_str());
        throw StoreError("the backup " + file + " failed: " + reason);
    }
    // Any failure after the copy removes the temporary file, and file keeps whatever it held
    // before.
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string error = std::strerror(errno);
        std::remove(temporary.c_str());
        throw StoreError("cannot write the backup " + file + ": " + error);
    }
}

int64_t SqliteStore::changeCounter()
{
    std::lock_guard lock(m_mutex);
    // data_version changes when another connection commits. This connection's own commits leave it
    // unchanged, so the value reveals only other processes' writes.
    Statement s(*this, "PRAGMA data_version");
    return s.step() ? s.integer(0) : 0;
}

int64_t SqliteStore::tokenCounter()
{
    // The other processes of a SQLite site are the commands: any change of theirs may be a revoke.
    return changeCounter();
}

// --- manager's accounts, sessions and audit log

namespace {

// The join makes a session of a disabled account unfindable. The role returned is the account's
// current role, not a copy held by the session.
constexpr const char* kAdminSessionQuery =
    "SELECT s.token_hash, s.name, a.role, s.csrf_token, s.address, s.created_at, s.used_at FROM admin_sessions s "
    "JOIN admin_accounts a ON a.name = s.name WHERE s.token_hash=? AND s.used_at>=? AND a.enabled=1";

// A role name that adminRoleFromName does not recognize is read as Viewer.
AdminAccount readAdminAccount(const auto& s)
{
    return AdminAccount{s.text(0), adminRoleFromName(s.text(1)).value_or(AdminRole::Viewer), s.integer(2) != 0,
                        s.text(3), s.integer(4)};
}

} // namespace

// Callers hold m_mutex. An empty list means the account is not limited to any branch.
std::vector<std::string> SqliteStore::adminBranchesLocked(const std::string& name)
{
    Statement s(*this, "SELECT branch FROM admin_account_branches WHERE name=? ORDER BY branch");
    s.bind(1, name);
    std::vector<std::string> branches;
    while (s.step())
        branches.push_back(s.text(0));
    return branches;
}

void SqliteStore::insertAdminBranchesLocked(const std::string& name, const std::vector<std::string>& branches)
{
    // OR IGNORE drops duplicate branches in the list. The foreign key requires the account row to
    // exist already.
    Statement s(*this, "INSERT OR IGNORE INTO admin_account_branches (name, branch) VALUES (?,?)");
    for (const std::string& branch : branches) {
        s.bind(1, name).bind(2, branch).run();
        s.reset();
    }
}

std::optional<AdminAccount> SqliteStore::findAdminAccount(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "SELECT name, role, enabled, password_hash, created_at FROM admin_accounts WHERE name=?");
    s.bind(1, name);
    if (!s.step())
        return std::nullopt;
    AdminAccount account = readAdminAccount(s);
    account.branches = adminBranchesLocked(name);
    return account;
}

std::vector<AdminAccount> SqliteStore::listAdminAccounts()
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "SELECT name, role, enabled, password_hash, created_at FROM admin_accounts ORDER BY name");
    std::vector<AdminAccount> list;
    while (s.step())
        list.push_back(readAdminAccount(s));
    // Branches are read after the account statement has run to its end, with one query per
    // account.
    for (AdminAccount& account : list)
        account.branches = adminBranchesLocked(account.name);
    return list;
}

void SqliteStore::addAdminAccount(const AdminAccount& a)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    // One transaction stores the account and its branches together. A name already present throws
    // StoreConflict, and a role outside admin and viewer fails the CHECK the same way.
    Statement s(*this,
                "INSERT INTO admin_accounts (name, role, enabled, password_hash, created_at) VALUES (?,?,?,?,?)");
    s.bind(1, a.name).bind(2, std::string(adminRoleName(a.role))).bind(3, a.enabled ? 1 : 0);
    s.bind(4, a.passwordHash).bind(5, a.createdAt).run();
    insertAdminBranchesLocked(a.name, a.branches);
    tx.commit();
}

void SqliteStore::setAdminRole(const std::string& name, AdminRole role)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    Statement s(*this, "UPDATE admin_accounts SET role=? WHERE name=?");
    s.bind(1, std::string(adminRoleName(role))).bind(2, name).run();
    if (sqlite3_changes(m_db) == 0)
        throw StoreConflict("no manager's account " + name);
    // Each setter ends the account's sessions in the same transaction, so the account's next
    // request must log in again under its new role, branches, password or enabled flag.
    Statement end(*this, "DELETE FROM admin_sessions WHERE name=?");
    end.bind(1, name).run();
    tx.commit();
}

void SqliteStore::setAdminBranches(const std::string& name, const std::vector<std::string>& branches)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    {
        // The explicit check gives StoreConflict for an unknown account even when branches is
        // empty, where no insert would hit the foreign key.
        Statement s(*this, "SELECT 1 FROM admin_accounts WHERE name=?");
        s.bind(1, name);
        if (!s.step())
            throw StoreConflict("no manager's account " + name);
    }
    Statement clear(*this, "DELETE FROM admin_account_branches WHERE name=?");
    clear.bind(1, name).run();
    insertAdminBranchesLocked(name, branches);
    Statement end(*this, "DELETE FROM admin_sessions WHERE name=?");
    end.bind(1, name).run();
    tx.commit();
}

void SqliteStore::setAdminPasswordHash(const std::string& name, const std::string& hash)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    Statement s(*this, "UPDATE admin_accounts SET password_hash=? WHERE name=?");
    s.bind(1, hash).bind(2, name).run();
    if (sqlite3_changes(m_db) == 0)
        throw StoreConflict("no manager's account " + name);
    Statement end(*this, "DELETE FROM admin_sessions WHERE name=?");
    end.bind(1, name).run();
    tx.commit();
}

void SqliteStore::setAdminEnabled(const std::string& name, bool enabled)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    Statement s(*this, "UPDATE admin_accounts SET enabled=? WHERE name=?");
    s.bind(1, enabled ? 1 : 0).bind(2, name).run();
    if (sqlite3_changes(m_db) == 0)
        throw StoreConflict("no manager's account " + name);
    Statement end(*this, "DELETE FROM admin_sessions WHERE name=?");
    end.bind(1, name).run();
    tx.commit();
}

void SqliteStore::createAdminSession(const AdminSession& session)
{
    std::lock_guard lock(m_mutex);
    // With foreign keys on, a name that has no account breaks the REFERENCES clause and throws
    // StoreConflict.
    Statement s(*this, "INSERT INTO admin_sessions (token_hash, name, csrf_token, address, created_at, used_at) "
                       "VALUES (?,?,?,?,?,?)");
    s.bind(1, session.tokenHash).bind(2, session.name).bind(3, session.csrfToken).bind(4, session.address);
    s.bind(5, session.createdAt).bind(6, session.usedAt).run();
}

std::optional<AdminSession> SqliteStore::useAdminSession(const std::string& tokenHash, int64_t now, int64_t idleMs)
{
    std::lock_guard lock(m_mutex);
    AdminSession session;
    {
        Statement s(*this, kAdminSessionQuery);
        // As with device sessions, only a session used within idleMs of now is found.
        s.bind(1, tokenHash).bind(2, now - idleMs);
        if (!s.step())
            return std::nullopt;
        session = AdminSession{s.text(0),   s.text(1), adminRoleFromName(s.text(2)).value_or(AdminRole::Viewer),
                               s.text(3),   s.text(4), s.integer(5),
                               s.integer(6)};
    }
    session.branches = adminBranchesLocked(session.name);
    // used_at is written only when it is older than sessionTouchMs(idleMs). The returned copy is
    // moved to now as well, so the caller sees the same value the row holds.
    if (session.usedAt < now - sessionTouchMs(idleMs)) {
        Statement touch(*this, "UPDATE admin_sessions SET used_at=? WHERE token_hash=? AND used_at<?");
        touch.bind(1, now).bind(2, tokenHash).bind(3, now).run();
        session.usedAt = now;
    }
    return session;
}

void SqliteStore::endAdminSession(const std::string& tokenHash)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "DELETE FROM admin_sessions WHERE token_hash=?");
    // An unknown hash deletes nothing and is not an error.
    s.bind(1, tokenHash).run();
}

int SqliteStore::expireAdminSessions(int64_t before)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "DELETE FROM admin_sessions WHERE used_at<?");
    s.bind(1, before).run();
    // Returns how many sessions went unused since before and were removed.
    return sqlite3_changes(m_db);
}

void SqliteStore::appendAudit(const AuditEntry& e)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "INSERT INTO audit_log (at, who, address, action, detail) VALUES (?,?,?,?,?)");
    // The id is assigned by SQLite and orders the log; auditLog pages through the log by it.
    s.bind(1, e.at).bind(2, e.who).bind(3, e.address).bind(4, e.action).bind(5, e.detail).run();
}

std::vector<AuditEntry> SqliteStore::auditLog(int64_t beforeId, int limit)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this,
                "SELECT id, at, who, address, action, detail FROM audit_log WHERE id<? ORDER BY id DESC LIMIT ?");
    // A beforeId of 0 or less starts from the newest entry, and a negative limit returns nothing.
    // Example: beforeId 0 and limit 50 give the newest 50 entries, and passing the smallest id
    // returned fetches the next 50 older ones.
    s.bind(1, beforeId > 0 ? beforeId : INT64_MAX).bind(2, int64_t(std::max(limit, 0)));
    std::vector<AuditEntry> list;
    while (s.step())
        list.push_back({s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.text(5)});
    return list;
}

// --- roll-ups and reports

namespace {

const std::string& upsertSql(RollupTable table)
{
    // Built once on first use; function-local statics are initialized safely across threads.
    // Because the text is the same on every call, the statement stays in the cache.
    static const std::string daily = rollupUpsertSql(RollupTable::Daily, sqlitePlaceholder, "max");
    static const std::string monthly = rollupUpsertSql(RollupTable::Monthly, sqlitePlaceholder, "max");
    return table == RollupTable::Daily ? daily : monthly;
}

const char* const kRollupKeyColumns = "local_day, dev, staff_login, dept_code, branch, staff_name, dept_name";

} // namespace

// Adds counts to the daily row and the monthly row under the same key. For the monthly table,
// dividing by 100 drops the day number's last two digits, which gives every day of a month the
// same key. Callers hold the lock and the transaction.
void SqliteStore::addToRollups(const RollupKey& key, const RollupNames& names, const RollupCounts& counts)
{
    for (const RollupTable table : {RollupTable::Daily, RollupTable::Monthly}) {
        Statement s(*this, upsertSql(table).c_str());
        s.bind(1, table == RollupTable::Daily ? key.day : key.day / 100).bind(2, key.dev).bind(3, key.staffLogin);
        s.bind(4, key.deptCode).bind(5, key.branch).bind(6, names.staffName).bind(7, names.deptName);
        s.bind(8, counts.invitations);
        for (int i = 0; i < 4; ++i)
            s.bind(9 + i, counts.levels[i]);
        s.bind(13, counts.timeouts).bind(14, counts.superseded).bind(15, counts.late).run();
    }
}

// Prompt ends and late ratings are counted under the key and names the prompt stored when it
// opened. They therefore land on the rows its opening counted, even if the member's name has
// changed since. An id with no prompt adds nothing.
void SqliteStore::addToPromptRollups(int64_t promptId, const RollupCounts& counts)
{
    Statement s(*this, (std::string("SELECT ") + kRollupKeyColumns + " FROM prompts WHERE id=?").c_str());
    s.bind(1, promptId);
    if (!s.step())
        return;
    addToRollups({int32_t(s.integer(0)), int32_t(s.integer(1)), s.text(2), s.text(3), s.text(4)},
                 {s.text(5), s.text(6)}, counts);
}

// First gives a local_day, from the current calendar, to every prompt still at 0. It then
// recomputes both tables in memory and replaces them. Returns the number of prompts counted. It
// runs inside the caller's transaction, so a failure leaves the old roll-ups in place.
int64_t SqliteStore::rebuildRollupsLocked()
{
    // Ids are collected first, so the select has finished before the rows it reads are updated.
    std::vector<std::pair<int64_t, int64_t>> undated;
    {
        Statement s(*this, "SELECT id, opened_at FROM prompts WHERE local_day=0");
        while (s.step())
            undated.emplace_back(s.integer(0), s.integer(1));
    }
    for (const auto& [id, openedAt] : undated) {
        Statement s(*this, "UPDATE prompts SET local_day=? WHERE id=?");
        s.bind(1, m_calendar.dateOf(openedAt).number()).bind(2, id).run();
    }

    RollupBuilder builder;
    int64_t count = 0;
    auto key = [](const Statement& s) {
        return RollupKey{int32_t(s.integer(0)), int32_t(s.integer(1)), s.text(2), s.text(3), s.text(4)};
    };
    {
        Statement s(
            *this,
            (std::string("SELECT ") + kRollupKeyColumns + ", coalesce(end_kind, ''), rating FROM prompts").c_str());
        // Each prompt counts as one opening plus its end, which is what writeChange adds when the
        // prompt opens and again when it ends.
        while (s.step()) {
            RollupCounts counts = RollupCounts::opened();
            counts += RollupCounts::ended(s.text(7), int(s.integer(8)));
            builder.add(key(s), {s.text(5), s.text(6)}, counts);
            ++count;
        }
    }
    {
        // The late ratings are selected with the same seven columns in the same order, so key()
        // and the names read them the same way.
        Statement s(*this, "SELECT p.local_day, p.dev, p.staff_login, p.dept_code, p.branch, p.staff_name, "
                           "p.dept_name FROM ratings r JOIN prompts p ON p.id = r.prompt_id WHERE r.late=1");
        while (s.step())
            builder.add(key(s), {s.text(5), s.text(6)}, RollupCounts::lateRating());
    }
    // Both tables are emptied inside the same transaction, so readers never see them half rebuilt.
    exec("DELETE FROM rollup_daily");
    exec("DELETE FROM rollup_monthly");
    for (const RollupTable table : {RollupTable::Daily, RollupTable::Monthly}) {
        Statement s(*this, upsertSql(table).c_str());
        for (const auto& [k, entry] : table == RollupTable::Daily ? builder.daily() : builder.monthly()) {
            s.bind(1, k.day).bind(2, k.dev).bind(3, k.staffLogin).bind(4, k.deptCode).bind(5, k.branch);
            s.bind(6, entry.names.staffName).bind(7, entry.names.deptName).bind(8, entry.counts.invitations);
            for (int i = 0; i < 4; ++i)
                s.bind(9 + i, entry.counts.levels[i]);
            s.bind(13, entry.counts.timeouts).bind(14, entry.counts.superseded).bind(15, entry.counts.late).run();
            s.reset();
        }
    }
    return count;
}

int64_t SqliteStore::rebuildRollups()
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    const int64_t count = rebuildRollupsLocked();
    tx.commit();
    return count;
}

namespace {

// Binds the filter in a fixed order: staff login, department, branch, device, then the branch
// list, skipping any that are empty or 0. The SQL must add its conditions in exactly this order,
// as ratedPrompts does. Example: starting at 3 with only deptCode and dev set, deptCode goes to 3
// and dev to 4.
void bindFilter(auto& s, int first, const ReportFilter& filter)
{
    int n = first;
    if (!filter.staffLogin.empty())
        s.bind(n++, filter.staffLogin);
    if (!filter.deptCode.empty())
        s.bind(n++, filter.deptCode);
    if (!filter.branch.empty())
        s.bind(n++, filter.branch);
    if (filter.dev != 0)
        s.bind(n++, filter.dev);
    for (const std::string& branch : filter.branches)
        s.bind(n++, branch);
}

} // namespace

std::vector<RollupRow> SqliteStore::rollupReport(RollupTable table, int32_t from, int32_t to, RollupColumn by,
                                                 const ReportFilter& filter)
{
    // "late=1" is passed to the shared SQL builder as this backend's spelling of that condition.
    return report(rollupReportSql(table, false, by, filter, sqlitePlaceholder, "late=1"), from, to, filter);
}

std::vector<RollupRow> SqliteStore::rawReport(int32_t fromDay, int32_t toDay, RollupColumn by,
                                              const ReportFilter& filter)
{
    return report(rollupReportSql(RollupTable::Daily, true, by, filter, sqlitePlaceholder, "late=1"), fromDay, toDay,
                  filter);
}

// Expects a fixed column layout: two text labels, then invitations, the four levels, timeouts,
// superseded and late. from and to take parameters 1 and 2, and the filter follows from 3.
std::vector<RollupRow> SqliteStore::report(const std::string& sql, int32_t from, int32_t to, const ReportFilter& filter)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, sql.c_str());
    s.bind(1, from).bind(2, to);
    bindFilter(s, 3, filter);
    std::vector<RollupRow> rows;
    while (s.step()) {
        RollupRow row{s.text(0), s.text(1), {}};
        row.counts.invitations = s.integer(2);
        for (int i = 0; i < 4; ++i)
            row.counts.levels[i] = s.integer(3 + i);
        row.counts.timeouts = s.integer(7);
        row.counts.superseded = s.integer(8);
        row.counts.late = s.integer(9);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<PromptRecord> SqliteStore::ratedPrompts(int32_t fromDay, int32_t toDay, int level,
                                                    const ReportFilter& filter)
{
    // Both day bounds are inclusive, so passing the same day for fromDay and toDay selects that
    // one day. level is matched against the stored rating.
    std::string sql = std::string("SELECT ") + kPromptColumns +
                      " FROM prompts WHERE local_day>=? AND local_day<=? AND end_kind='rated' AND rating=?";
    if (!filter.staffLogin.empty())
        sql += " AND staff_login=?";
    if (!filter.deptCode.empty())
        sql += " AND dept_code=?";
    if (!filter.branch.empty())
        sql += " AND branch=?";
    if (filter.dev != 0)
        sql += " AND dev=?";
    // With plain "?" placeholders the starting number passed to the builder has no effect;
    // bindFilter binds the list after the single-value filters.
    sql += branchListSql("branch", filter.branches.size(), 0, sqlitePlaceholder);
    sql += " ORDER BY ended_at, id";
    std::lock_guard lock(m_mutex);
    Statement s(*this, sql.c_str());
    s.bind(1, fromDay).bind(2, toDay).bind(3, level);
    bindFilter(s, 4, filter);
    std::vector<PromptRecord> list;
    while (s.step())
        list.push_back(readPrompt(s));
    return list;
}

// --- directory changes from the manager's pages

bool SqliteStore::renameDevice(int32_t dev, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "UPDATE devices SET name=? WHERE dev=?");
    s.bind(1, name).bind(2, dev).run();
    // false when no device has this number.
    return sqlite3_changes(m_db) > 0;
}

// --- several instances: one here, so only the presence tables; events have nobody to reach

namespace {

// The database's clock is this machine's.
int64_t databaseNowMs()
{
    // Milliseconds since the Unix epoch, on the same scale as the lease times stored.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void SqliteStore::renewLease(const std::string& instance, int64_t expiresAt)
{
    // An upsert: the first call from an instance creates its row, and later calls move its expiry.
    Statement s(*this, "INSERT INTO site_instances (instance, expires_at) VALUES (?,?) ON CONFLICT (instance) DO "
                       "UPDATE SET expires_at=excluded.expires_at");
    s.bind(1, instance).bind(2, expiresAt).run();
}

std::vector<int32_t> SqliteStore::renewPresence(const std::string& instance, int64_t leaseMs,
                                                const std::vector<int32_t>& devs)
{
    std::lock_guard lock(m_mutex);
    const int64_t now = databaseNowMs();
    Transaction tx(*this);
    // The instance's own lease is renewed before the sweep, so with a positive leaseMs its expiry
    // lies past now and the sweep cannot remove it.
    renewLease(instance, now + leaseMs);
    {
        // Deleting an expired instance also removes its presence rows, through ON DELETE CASCADE
        // with foreign keys on.
        Statement gone(*this, "DELETE FROM site_instances WHERE expires_at<=?");
        gone.bind(1, now).run();
    }
    {
        // The instance's presence set is replaced as a whole: devices missing from devs stop
        // counting for it.
        Statement clear(*this, "DELETE FROM page_presence WHERE instance=?");
        clear.bind(1, instance).run();
    }
    for (const int32_t dev : devs) {
        // OR IGNORE lets devs contain the same device twice.
        Statement add(*this, "INSERT OR IGNORE INTO page_presence (instance, dev) VALUES (?,?)");
        add.bind(1, instance).bind(2, dev).run();
    }
    std::vector<int32_t> present;
    {
        // DISTINCT lists a device seen by two instances once; only instances whose lease is still
        // running count.
        Statement s(*this, "SELECT DISTINCT p.dev FROM page_presence p JOIN site_instances i ON i.instance=p.instance "
                           "WHERE i.expires_at>? ORDER BY p.dev");
        s.bind(1, now);
        while (s.step())
            present.push_back(int32_t(s.integer(0)));
    }
    tx.commit();
    return present;
}

void SqliteStore::addPresence(const std::string& instance, int64_t leaseMs, int32_t dev)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    // The lease row must exist before the presence row that references it; without it the insert
    // would break the foreign key.
    renewLease(instance, databaseNowMs() + leaseMs);
    Statement add(*this, "INSERT OR IGNORE INTO page_presence (instance, dev) VALUES (?,?)");
    add.bind(1, instance).bind(2, dev).run();
    tx.commit();
}

bool SqliteStore::pagePresent(int32_t dev)
{
    std::lock_guard lock(m_mutex);
    // An instance whose lease has run out counts as absent even before a sweep has removed its
    // rows.
    Statement s(*this, "SELECT 1 FROM page_presence p JOIN site_instances i ON i.instance=p.instance WHERE p.dev=? "
                       "AND i.expires_at>? LIMIT 1");
    s.bind(1, dev).bind(2, databaseNowMs());
    return s.step();
}

void SqliteStore::leavePresence(const std::string& instance)
{
    std::lock_guard lock(m_mutex);
    // The cascade removes the instance's presence rows along with it.
    Statement s(*this, "DELETE FROM site_instances WHERE instance=?");
    s.bind(1, instance).run();
}

Store::LoginFailures SqliteStore::loginFailures(const std::string& scope, const std::string& key)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "SELECT since, count FROM login_failures WHERE scope=? AND key=?");
    s.bind(1, scope).bind(2, key);
    // An unknown scope and key give a default LoginFailures.
    if (!s.step())
        return {};
    return {s.integer(0), int(s.integer(1))};
}

void SqliteStore::addLoginFailure(const std::string& scope, const std::vector<std::string>& keys, int64_t now,
                                  int64_t windowMs)
{
    std::lock_guard lock(m_mutex);
    Transaction tx(*this);
    for (const std::string& key : keys) {
        // In SQLite, SET expressions see the row's old values, so both CASEs test the old since.
        // Example: with windowMs 60000 and since 0, a failure at now 30000 adds one to the count,
        // while a failure at 70000 restarts it at 1 with since set to 70000.
        Statement s(*this, "INSERT INTO login_failures (scope, key, since, count) VALUES (?1, ?2, ?3, 1) ON CONFLICT "
                           "(scope, key) DO UPDATE SET count = CASE WHEN ?3 - since >= ?4 THEN 1 ELSE count + 1 END, "
                           "since = CASE WHEN ?3 - since >= ?4 THEN ?3 ELSE since END");
        s.bind(1, scope).bind(2, key).bind(3, now).bind(4, windowMs).run();
    }
    // Rows whose window started windowMs or more ago are swept in the same transaction.
    Statement gone(*this, "DELETE FROM login_failures WHERE since <= ?");
    gone.bind(1, now - windowMs).run();
    tx.commit();
}

void SqliteStore::clearLoginFailures(const std::string& scope, const std::string& key)
{
    std::lock_guard lock(m_mutex);
    Statement s(*this, "DELETE FROM login_failures WHERE scope=? AND key=?");
    // Removes the one scope and key; no row is not an error.
    s.bind(1, scope).bind(2, key).run();
}

void SqliteStore::publish(const std::string&) {}

// Neither handler is kept, so neither is ever called.
void SqliteStore::subscribe(EventHandler, std::function<void()>) {}

bool SqliteStore::reachable()
{
    std::lock_guard lock(m_mutex);
    try {
        // Reading the schema touches the file. A StoreError from the prepare or the step reports
        // the database as unreachable instead of throwing.
        Statement s(*this, "SELECT count(*) FROM sqlite_master");
        return s.step();
    } catch (const StoreError&) {
        return false;
    }
}
