#pragma once

#include "store/Store.h"

#include <memory>
#include <string>
#include <vector>

// A database of its own for one test, of the backend that the test runs against.
class TestDatabase
{
public:
    // backend: "sqlite" or "postgres". Throws std::runtime_error saying why it cannot be had.
    static std::unique_ptr<TestDatabase> make(const std::string& backend);

    virtual ~TestDatabase() = default;
    virtual StoreOptions options(bool create = true) const = 0;
    std::unique_ptr<Store> open(bool create = true) const { return openStore(options(create)); }
    // The schema version that this build writes.
    virtual int schemaVersion() const = 0;
    // Marks the database as written by a vantrel-site of another schema version.
    virtual void setSchemaVersion(int version) = 0;
    // Leaves the prompts as a vantrel-site before the roll-ups stored them: no local day and no
    // roll-ups.
    virtual void forgetRollups() = 0;
    // Fills the empty database from a fixture: the statements that the backend's own dump tool
    // wrote of a database.
    virtual void load(const std::string& script) = 0;
    // Every table and column, index, constraint, trigger and function, a line each, in order.
    virtual std::vector<std::string> describeSchema() const = 0;
};

// A folder of its own with the site's SQLite database in it, removed afterwards.
class SqliteTestDatabase : public TestDatabase
{
public:
    SqliteTestDatabase();
    ~SqliteTestDatabase() override;
    const std::string& dir() const { return m_dir; }
    StoreOptions options(bool create = true) const override;
    int schemaVersion() const override;
    void setSchemaVersion(int version) override;
    void forgetRollups() override;
    void load(const std::string& script) override;
    std::vector<std::string> describeSchema() const override;

private:
    std::string m_dir;
};

// A schema of its own in the program's PostgreSQL cluster (the URL's search_path names it),
// dropped afterwards. A schema is made in milliseconds where a database takes half a second.
class PostgresTestDatabase : public TestDatabase
{
public:
    PostgresTestDatabase();
    ~PostgresTestDatabase() override;
    const std::string& schema() const { return m_schema; }
    std::string url() const;
    StoreOptions options(bool create = true) const override;
    int schemaVersion() const override;
    void setSchemaVersion(int version) override;
    void forgetRollups() override;
    // The dump names its objects public.*: they go to the test's schema instead.
    void load(const std::string& script) override;
    std::vector<std::string> describeSchema() const override;

private:
    std::string m_schema;
};
