/*
 * Provides the two kinds of test database behind TestDatabase. One is a SQLite file in a new
 * temporary folder; the other is a PostgreSQL schema of its own in the shared cluster. make picks
 * one by name. Each kind builds the StoreOptions that point a store at its database. Its helpers
 * reach that same database directly, outside the store, to load dumps, set the recorded version,
 * clear roll-ups, or print the schema as sorted lines. Two such descriptions can then be compared
 * for equality.
 */
#include "TestDatabase.h"

#include "PostgresCluster.h"
#include "store/Migrations.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

std::unique_ptr<TestDatabase> TestDatabase::make(const std::string& backend)
{
    if (backend == "sqlite")
        return std::make_unique<SqliteTestDatabase>();
    if (backend == "postgres")
        return std::make_unique<PostgresTestDatabase>();
    // Any other name, such as "mysql", throws.
    throw std::runtime_error("no backend " + backend);
}

SqliteTestDatabase::SqliteTestDatabase()
{
    // mkdtemp rewrites the six X's in place, so the template has to be a writable array rather
    // than a literal.
    char folder[] = "/tmp/vantrel-store-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    m_dir = folder;
}

SqliteTestDatabase::~SqliteTestDatabase()
{
    // The error_code overload is used so that a failed removal does not throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

StoreOptions SqliteTestDatabase::options(bool create) const
{
    // A folder and an empty URL select SQLite.
    return {m_dir, "", create};
}

int SqliteTestDatabase::schemaVersion() const
{
    // This is the version of the last entry in the migration list.
    return sqliteMigrations().back().version;
}

void SqliteTestDatabase::setSchemaVersion(int version)
{
    sqlite3* db = nullptr;
    const std::string path = m_dir + "/site.db";
    const std::string sql = "PRAGMA user_version=" + std::to_string(version);
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // The handle is closed even when opening failed. sqlite3_close accepts null.
    sqlite3_close(db);
    if (!ok)
        throw std::runtime_error("cannot set the schema version of " + path);
}

void SqliteTestDatabase::forgetRollups()
{
    sqlite3* db = nullptr;
    const std::string path = m_dir + "/site.db";
    // Prompts lose their local day, and both roll-up tables are emptied.
    const bool ok =
        sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, "UPDATE prompts SET local_day=0; DELETE FROM rollup_daily; DELETE FROM rollup_monthly",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!ok)
        throw std::runtime_error("cannot take the roll-ups out of " + path);
}

void SqliteTestDatabase::load(const std::string& script)
{
    sqlite3* db = nullptr;
    const std::string path = m_dir + "/site.db";
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // The message is read before the close, because it belongs to the handle. A null handle means
    // the open could not allocate one.
    const std::string error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    if (!ok)
        throw std::runtime_error("cannot load the fixture into " + path + ": " + error);
}

std::vector<std::string> SqliteTestDatabase::describeSchema() const
{
    sqlite3* db = nullptr;
    const std::string path = m_dir + "/site.db";
    std::vector<std::string> lines;
    const bool ok =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_exec(
            db, "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name",
            [](void* out, int, char** values, char**) {
                static_cast<std::vector<std::string>*>(out)->emplace_back(values[0]);
                return 0;
            },
            &lines, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!ok)
        throw std::runtime_error("cannot read the schema of " + path);
    return lines;
}

PostgresTestDatabase::PostgresTestDatabase()
{
    const PostgresCluster& cluster = PostgresCluster::shared();
    if (!cluster.running())
        throw std::runtime_error(cluster.error());
    // A process-wide counter gives each object a distinct schema: store_test_1, store_test_2 and
    // so on.
    static std::atomic<int> next{0};
    m_schema = "store_test_" + std::to_string(++next);
    // The inner query quotes the name as an identifier with %I. Its one result row is the
    // statement that the outer call runs.
    cluster.query(cluster.query("SELECT format('CREATE SCHEMA %I', $1::text)", {m_schema}).at(0));
}

PostgresTestDatabase::~PostgresTestDatabase()
{
    // Errors are swallowed because a destructor must not throw.
    try {
        const PostgresCluster& cluster = PostgresCluster::shared();
        cluster.query(cluster.query("SELECT format('DROP SCHEMA %I CASCADE', $1::text)", {m_schema}).at(0));
    } catch (const std::exception&) {
        // The cluster goes at the end of the program anyway.
    }
}

std::string PostgresTestDatabase::url() const
{
    // The URL's options set search_path to the schema. %20 encodes a space and %3D encodes "=".
    return PostgresCluster::shared().url() + "?options=-c%20search_path%3D" + m_schema;
}

StoreOptions PostgresTestDatabase::options(bool create) const
{
    return {"", url(), create};
}

int PostgresTestDatabase::schemaVersion() const
{
    return postgresMigrations().back().version;
}

void PostgresTestDatabase::setSchemaVersion(int version)
{
    const PostgresCluster& cluster = PostgresCluster::shared();
    // Only the schema is put in by format. The "$1" inside the produced statement stays as text,
    // and the second query binds it to the version.
    cluster.query(
        cluster.query("SELECT format('INSERT INTO %I.schema_version (version) VALUES ($1)', $1::text)", {m_schema})
            .at(0),
        {std::to_string(version)});
}

void PostgresTestDatabase::forgetRollups()
{
    const PostgresCluster& cluster = PostgresCluster::shared();
    for (const char* statement :
         {"UPDATE %I.prompts SET local_day = 0", "TRUNCATE %I.rollup_daily, %1$I.rollup_monthly"})
        cluster.query(cluster.query("SELECT format($1::text, $2::text)", {statement, m_schema}).at(0));
}

void PostgresTestDatabase::load(const std::string& script)
{
    std::string statements;
    size_t start = 0;
    while (start < script.size()) {
        // A last line without a newline gives npos, which is clamped to the script's size.
        const size_t end = std::min(script.find('\n', start), script.size());
        // psql's own commands (\restrict) are no SQL.
        if (script[start] != '\\')
            statements.append(script, start, end - start).append("\n");
        start = end + 1;
    }
    // The search restarts at the inserted schema name, which cannot contain "public.". 7 is the
    // length of "public.".
    for (size_t at = statements.find("public."); at != std::string::npos; at = statements.find("public.", at))
        statements.replace(at, 7, m_schema + ".");
    PostgresCluster::shared().script(statements);
}

std::vector<std::string> PostgresTestDatabase::describeSchema() const
{
    // Every line has the schema prefix stripped, so two schemas give equal text. The column
    // ordinal is padded to three digits, so 10 sorts after 009 rather than between 1 and 2.
    const std::string in = "'" + m_schema + "'";
    std::vector<std::string> lines = PostgresCluster::shared().query(
        "SELECT replace(line, " + in +
        " || '.', '') FROM ("
        "SELECT 'column ' || table_name || ' ' || lpad(ordinal_position::text, 3, '0') || ' ' || column_name || ' ' "
        "|| data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '') || ' ' || is_identity AS line "
        "FROM information_schema.columns WHERE table_schema = " +
        in + " UNION ALL SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = " + in +
        " UNION ALL SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname || ' ' || "
        "pg_get_constraintdef(oid) FROM pg_constraint WHERE connamespace = " +
        in +
        "::regnamespace"
        " UNION ALL SELECT 'trigger ' || pg_get_triggerdef(t.oid) FROM pg_trigger t JOIN pg_class c ON c.oid = "
        "t.tgrelid WHERE NOT t.tgisinternal AND c.relnamespace = " +
        in +
        "::regnamespace"
        " UNION ALL SELECT 'function ' || pg_get_functiondef(p.oid) FROM pg_proc p WHERE p.pronamespace = " +
        in + "::regnamespace) AS s ORDER BY 1");
    return lines;
}
