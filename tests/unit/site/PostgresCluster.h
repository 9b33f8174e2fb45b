#pragma once

#include <string>
#include <vector>

// A PostgreSQL server of the test program's own: initdb in a mktemp -d folder, pg_ctl start on a
// free loopback port, one database made with createdb. As root it runs as nobody (PostgreSQL
// refuses root); a watchdog process stops it with "pg_ctl stop -m immediate" and removes the
// folder when the program ends in any way, a crash included.
class PostgresCluster
{
public:
    // The program's cluster, started on first use. A start that fails is not tried again.
    static PostgresCluster& shared();
    // Stops the shared cluster if it was started (the test environment's tear-down).
    static void stopShared();

    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;
    ~PostgresCluster();

    bool running() const { return m_running; }
    // Why it does not run, with the tool's output.
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    // The test database as the superuser, over TCP.
    std::string url() const;

    // Runs one statement as the superuser in the test database; throws std::runtime_error.
    // Returns the first column of every row.
    std::vector<std::string> query(const std::string& sql, const std::vector<std::string>& params = {}) const;
    // Runs statements, as many as the text holds, as the superuser in the test database; throws
    // std::runtime_error.
    void script(const std::string& sql) const;

    void stop();

private:
    PostgresCluster();
    bool start();
    // Runs a PostgreSQL tool as the cluster's user, its output appended to log; at most
    // timeoutSeconds. Returns its exit status, -1 when it had to be killed.
    int run(const std::vector<std::string>& argv, const std::string& log, int timeoutSeconds) const;
    std::string tail(const std::string& log) const;
    void startWatchdog();

    std::string m_bin;
    std::string m_dir;
    std::string m_user; // empty: the current user
    int m_port = 0;
    bool m_running = false;
    std::string m_error;
    int m_watchdogPipe = -1;
    int m_watchdog = -1;
};
