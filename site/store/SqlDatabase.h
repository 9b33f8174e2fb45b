#pragma once

#include "store/Migrations.h"
#include "store/SqlConnection.h"
#include "store/Store.h"

#include <chrono>
#include <functional>
#include <span>
#include <string>

// The health probe's write, the same text for every database.
inline constexpr const char* kHealthProbeSql = "INSERT INTO site_health (instance, probed_at) VALUES (?, ?) "
                                               "ON CONFLICT (instance) DO UPDATE SET probed_at = excluded.probed_at";

// One database that SqlStore keeps the site in: its connections, and what the store's SQL cannot
// say for it (events between instances, backups, the change counters, the health check).
class SqlDatabase
{
public:
    using Body = std::function<void(SqlConnection&)>;

    virtual ~SqlDatabase() = default;

    // The database as a message may name it, without secrets.
    virtual const std::string& name() const = 0;
    virtual const SqlDialect& dialect() const = 0;
    virtual std::span<const Migration> migrations() const = 0;

    // Runs body on a connection outside a transaction; each statement sees what was committed when
    // it began. body may run again when the connection was lost under it.
    virtual void read(const Body& body) = 0;
    // Runs body in one transaction, committed when it returns and rolled back when it throws. Two
    // transactions that change the same rows are one after the other. body may run again, in a
    // new transaction, when the connection was lost before the commit was sent: each run starts
    // from nothing.
    virtual void write(Commit commit, const Body& body) = 0;

    // Store's members of the same names.
    virtual void backup(const std::string& file) = 0;
    virtual int64_t changeCounter() = 0;
    virtual int64_t tokenCounter() = 0;
    virtual void publish(const std::string& event) = 0;
    virtual void subscribe(Store::EventHandler heard, std::function<void()> resync) = 0;
    virtual bool reachable() = 0;
    virtual void probeWrite(const std::string& instance, std::chrono::milliseconds bound) = 0;
    virtual void checkIntegrity() = 0;
    virtual int64_t reconnects() const = 0;
};
