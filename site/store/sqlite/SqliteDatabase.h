#pragma once

#include "store/SqlDatabase.h"
#include "store/sqlite/WalCheckpointer.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

// The embedded backend: DIR/site.db in WAL mode, one connection shared under a mutex (SQLite
// writes one transaction at a time anyway), the schema version in user_version. A transaction
// takes the write lock before its first read (BEGIN IMMEDIATE), so it holds every device at once.
class SqliteDatabase : public SqlDatabase
{
public:
    // Opens the file, made when missing; throws StoreError when it is not a database to write.
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    const std::string& name() const override { return m_path; }
    const SqlDialect& dialect() const override;
    std::span<const Migration> migrations() const override { return sqliteMigrations(); }
    void read(const Body& body) override;
    void write(Commit commit, const Body& body) override;

    // sqlite3_backup into FILE.part, renamed to FILE when complete.
    void backup(const std::string& file) override;
    // PRAGMA data_version: the other processes of a SQLite site are the commands.
    int64_t changeCounter() override;
    // Any change of the commands may be a revoke.
    int64_t tokenCounter() override { return changeCounter(); }
    // One process serves the database: there is nobody to hear an event.
    void publish(const std::string&) override {}
    void subscribe(Store::EventHandler, std::function<void()>) override {}
    bool reachable() override;
    // The probe's own connection, whose busy wait is the bound. Its write is rolled back: a commit
    // from another connection would count as another program's change (changeCounter). A disk
    // too full for the next commits is told by the file system.
    void probeWrite(const std::string& instance, std::chrono::milliseconds bound) override;
    void checkIntegrity() override;
    // A file of the machine's own is never reached again.
    int64_t reconnects() const override { return 0; }

private:
    class Connection;
    class Statement;
    // The texts of statements are long, and two of them differ in their first or last words or in
    // their length: hashing those costs a fraction of hashing all of a text at every statement.
    struct TextHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view text) const;
    };
    using StatementCache = std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>>;

    void exec(const char* sql);
    [[noreturn]] void fail();
    // What synchronous=FULL would have done at the commit: the log reaches the disk.
    void syncWal();
    void finalizeStatements();

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::unique_ptr<WalCheckpointer> m_checkpointer;
    StatementCache m_statements; // prepared, not in use
    std::unique_ptr<Connection> m_connection;
    std::string m_path;
    std::mutex m_probeMutex;
    sqlite3* m_probe = nullptr;
};
