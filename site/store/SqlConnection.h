#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the one store (SqlStore) asks of a database: statements with bound parameters, their rows
// and the rows they changed, inside a read or a transaction of the database's own. Every
// statement is written with ? for its parameters, in the order they are bound; a backend whose
// database numbers them rewrites the text.

// The values bound to one statement's placeholders, in their order.
class SqlParams
{
public:
    enum class Kind
    {
        Null,
        Integer,
        Boolean,
        Text,
        Blob, // bytes, stored as they are
    };
    struct Value
    {
        Kind kind = Kind::Null;
        int64_t integer = 0; // Integer, and Boolean as 0 or 1
        std::string text;    // Text and Blob
    };

    template <std::integral T>
    requires(!std::same_as<T, bool>) SqlParams& add(T value) { return push({Kind::Integer, int64_t(value), {}}); }
    SqlParams& add(bool value) { return push({Kind::Boolean, value ? 1 : 0, {}}); }
    SqlParams& add(std::string value) { return push({Kind::Text, 0, std::move(value)}); }
    SqlParams& add(const char* value) { return push({Kind::Text, 0, value}); }
    SqlParams& blob(std::string value) { return push({Kind::Blob, 0, std::move(value)}); }
    SqlParams& null() { return push({}); }

    SqlParams() { m_values.reserve(kUsualCount); }

    const std::vector<Value>& values() const { return m_values; }
    size_t size() const { return m_values.size(); }
    void clear() { m_values.clear(); }

private:
    // As many as most statements have: they are made at every call.
    static constexpr size_t kUsualCount = 20;

    SqlParams& push(Value value)
    {
        m_values.push_back(std::move(value));
        return *this;
    }

    std::vector<Value> m_values;
};

// One row of an answer, valid while the callback that is handed it runs. Columns count from 0.
class SqlRow
{
public:
    virtual ~SqlRow() = default;
    virtual bool isNull(int column) const = 0;
    virtual int64_t integer(int column) const = 0;
    virtual bool boolean(int column) const = 0;
    virtual std::string text(int column) const = 0;
    virtual std::string blob(int column) const = 0;
};

// The end of a transaction, the same words in every database.
inline constexpr const char* kSqlCommit = "COMMIT";
inline constexpr const char* kSqlRollback = "ROLLBACK";

// How far a committed transaction is kept when the machine fails right after.
enum class Commit
{
    Synchronous,  // on disk before the call returns
    Asynchronous, // survives a crash of this process, may be lost with the database's machine
};

// The pieces of statement text that the two databases spell differently; everything else in the
// store's SQL is the same text for both.
struct SqlDialect
{
    // The database's clock, in milliseconds since the epoch: the leases of several machines on one clock.
    std::string nowMs;
    // A one-column subquery, "value", of the integers in the JSON array bound to its one placeholder.
    std::string integerSet;
    // After ORDER BY a text column: byte order, as every backend sorts the same texts alike.
    std::string byteOrder;
    // After a SELECT inside a transaction: hold the rows it reads until the commit.
    std::string forUpdate;
};

class SqlConnection
{
public:
    using EachRow = std::function<void(const SqlRow&)>;
    // Adds the next row's values to params; false, adding none, when there are no more.
    using NextRow = std::function<bool(SqlParams& params)>;

    virtual ~SqlConnection() = default;

    // Runs one statement, hands each row of its answer to each, and returns the rows that an
    // INSERT, UPDATE or DELETE changed. A broken rule of the schema (a key taken) throws
    // StoreConflict, any other failure StoreError.
    virtual int64_t run(std::string_view sql, const SqlParams& params = {}, const EachRow& each = {}) = 0;
    // The rows of an answer that may be larger than memory should hold at once, a part at a time;
    // only inside a transaction.
    virtual void scan(std::string_view sql, const EachRow& each) = 0;
    // Runs one INSERT ... VALUES (?, ...) for every row that next gives, in as few statements as
    // the database takes.
    virtual void insertRows(std::string_view sql, const NextRow& next) = 0;

    // Inside a transaction: no other transaction changes the device until this one ends, even when
    // it has no rows yet.
    virtual void holdDevice(int32_t dev) = 0;
    // Inside a transaction: whether this one is the instance that does the upkeep of the shared
    // tables now (never waited for; another instance doing it means there is none to do).
    virtual bool holdUpkeep() = 0;
    // Inside a transaction that began asynchronous: its commit reaches the disk before it returns.
    virtual void makeSynchronous() = 0;

    // --- the numbered migrations, inside the transaction that applies them
    // Holds the schema against other instances' migrations and returns its version, 0 for an empty
    // database. create: an empty database may be given a schema; without it one is refused.
    virtual int beginMigration(bool create) = 0;
    // The text of one migration, its statements in one string.
    virtual void runScript(const std::string& sql) = 0;
    virtual void setSchemaVersion(int version) = 0;
};
