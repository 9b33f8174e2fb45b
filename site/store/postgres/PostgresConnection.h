#pragma once

#include "store/SqlConnection.h"
#include "store/Store.h"
#include "store/postgres/PostgresUrl.h"

#include <chrono>
#include <memory>
#include <string>

struct pg_conn;
struct pg_result;

// A connection that the server or the network dropped, one that could not be made, or one to a
// server that cannot take writes (a primary demoted to a standby): the database went away, as it
// does while a standby takes over. A transaction whose commit had not yet been sent when it found
// out is tried again on a new connection.
class ConnectionLost : public StoreError
{
public:
    using StoreError::StoreError;
};

// One connection to the server. Every statement waits for its answer with a deadline (libpq's
// own calls would wait for ever on a silent peer); a connection that missed its deadline or lost
// its server is broken and goes out of the pool. Texts that it throws are scrubbed of the URL's
// password.
class PostgresConnection : public SqlConnection
{
public:
    // bound: a connect and every answer within this, whatever the URL says (zero: the URL's own
    // connect_timeout, else the defaults). Throws StoreError when it cannot connect.
    explicit PostgresConnection(const PostgresUrl& url, std::chrono::seconds bound = std::chrono::seconds(0));
    ~PostgresConnection() override;
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    pg_conn* handle() const { return m_conn; }
    // The server process: the notifications it sends are this instance's own.
    int backend() const { return m_backend; }
    // The server this connection reached ("host:port"): of a multi-host URL, the one that answered.
    const std::string& server() const { return m_server; }
    bool broken() const;
    // Ready for the next caller: connected and outside any transaction.
    bool reusable() const;

    // Statements of constant text only, several at once if need be; the last one's answer is not kept.
    void simple(const char* sql);
    void begin(Commit commit);
    void commit();
    void rollback() noexcept;

    int64_t run(std::string_view sql, const SqlParams& params, const EachRow& each) override;
    // A cursor, fetched a part at a time.
    void scan(std::string_view sql, const EachRow& each) override;
    // Multi-row INSERTs of many rows each.
    void insertRows(std::string_view sql, const NextRow& next) override;
    void holdDevice(int32_t dev) override;
    bool holdUpkeep() override;
    void makeSynchronous() override;
    int beginMigration(bool create) override;
    void runScript(const std::string& sql) override { simple(sql.c_str()); }
    void setSchemaVersion(int version) override;

private:
    class Result;

    Result exec(std::string_view sql, const SqlParams& params);
    Result collect();
    void await(short events, std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void lost();
    [[noreturn]] void fail(const Result& result);

    const PostgresUrl& m_url;
    const std::chrono::seconds m_answerTimeout;
    pg_conn* m_conn = nullptr;
    int m_backend = 0;
    std::string m_server;
    bool m_broken = false;
};
