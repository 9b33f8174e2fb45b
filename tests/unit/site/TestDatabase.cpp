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
    throw std::runtime_error("no backend " + backend);
}

SqliteTestDatabase::SqliteTestDatabase()
{
    char folder[] = "/tmp/vantrel-store-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    m_dir = folder;
}

SqliteTestDatabase::~SqliteTestDatabase()
{
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

StoreOptions SqliteTestDatabase::options(bool create) const
{
    return {m_dir, "", create};
}

int SqliteTestDatabase::schemaVersion() const
{
    return sqliteMigrations().back().version;
}

void SqliteTestDatabase::setSchemaVersion(int version)
{
    sqlite3* db = nullptr;
    const std::string path = m_dir + "/site.db";
    const std::string sql = "PRAGMA user_version=" + std::to_string(version);
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!ok)
        throw std::runtime_error("cannot set the schema version of " + path);
}

void SqliteTestDatabase::forgetRollups()
{
    sqlite3* db = nullptr;
    const std::string path = m_dir + "/site.db";
    const bool ok =
        sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, "UPDATE prompts SET local_day=0; DELETE FROM rollup_daily; DELETE FROM rollup_monthly",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!ok)
        throw std::runtime_error("cannot take the roll-ups out of " + path);
}

PostgresTestDatabase::PostgresTestDatabase()
{
    const PostgresCluster& cluster = PostgresCluster::shared();
    if (!cluster.running())
        throw std::runtime_error(cluster.error());
    static std::atomic<int> next{0};
    m_schema = "store_test_" + std::to_string(++next);
    cluster.query(cluster.query("SELECT format('CREATE SCHEMA %I', $1::text)", {m_schema}).at(0));
}

PostgresTestDatabase::~PostgresTestDatabase()
{
    try {
        const PostgresCluster& cluster = PostgresCluster::shared();
        cluster.query(cluster.query("SELECT format('DROP SCHEMA %I CASCADE', $1::text)", {m_schema}).at(0));
    } catch (const std::exception&) {
        // The cluster goes at the end of the program anyway.
    }
}

std::string PostgresTestDatabase::url() const
{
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
