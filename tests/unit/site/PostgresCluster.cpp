/*
 * Runs a throwaway PostgreSQL server for the tests. It picks the newest installed server, makes a
 * temporary folder, runs initdb, starts the server on a free loopback port and creates one
 * database. A single shared instance is made on first use under a mutex and stopped by a
 * googletest environment after the last test. A watchdog shell that holds one end of a pipe stops
 * the server and deletes the folder even when this process dies without cleaning up. script and
 * query open a new superuser connection for each call.
 */
#include "PostgresCluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Created by createdb in start and named in the path of url().
constexpr const char* kDatabase = "vantrel_test";
constexpr const char* kSuperuser = "postgres";

// The newest installed server: /usr/lib/postgresql/<version>/bin.
std::string findServerBin()
{
    // With an error_code, a missing /usr/lib/postgresql makes the loop run zero times instead of
    // throwing.
    std::error_code ec;
    int best = 0;
    std::string bin;
    for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        // atoi gives 0 for a name that is not a number, which never beats best. Given folders 14
        // and 16 that both hold all three programs, bin ends as ".../16/bin/".
        const int version = std::atoi(entry.path().filename().c_str());
        const fs::path candidate = entry.path() / "bin";
        if (version > best && fs::exists(candidate / "postgres") && fs::exists(candidate / "initdb") &&
            fs::exists(candidate / "pg_ctl")) {
            best = version;
            bin = candidate.string() + "/";
        }
    }
    return bin;
}

// Binding to port 0 makes the kernel choose a free port, and getsockname reads it back. Returns 0
// on any failure. The socket is closed before the return, so the port is free only at that moment.
int freeLoopbackPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// The pointers point into the strings of words, so words must outlive the result and stay
// unchanged. The trailing null is the end marker that exec needs.
std::vector<char*> argvOf(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::mutex g_sharedMutex;
std::unique_ptr<PostgresCluster> g_shared;

// Stops the program's cluster after the last test, whether the tests passed or not.
class ClusterEnvironment : public testing::Environment
{
public:
    void TearDown() override { PostgresCluster::stopShared(); }
};

// Registering during static initialisation makes TearDown run once after all tests. googletest
// takes ownership of the object.
[[maybe_unused]] testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new ClusterEnvironment);

} // namespace

// A failed start still keeps the instance, so later calls return it without trying again, and
// script or query then throw with its m_error.
PostgresCluster& PostgresCluster::shared()
{
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) {
        g_shared.reset(new PostgresCluster());
        g_shared->start();
    }
    return *g_shared;
}

// Resetting the pointer runs the destructor, which calls stop.
void PostgresCluster::stopShared()
{
    std::lock_guard lock(g_sharedMutex);
    g_shared.reset();
}

PostgresCluster::PostgresCluster() = default;

PostgresCluster::~PostgresCluster()
{
    stop();
}

// The port is 0 until start succeeds. No password is given because initdb sets trust
// authentication.
std::string PostgresCluster::url() const
{
    return "postgresql://" + std::string(kSuperuser) + "@127.0.0.1:" + std::to_string(m_port) + "/" + kDatabase;
}

bool PostgresCluster::start()
{
    m_bin = findServerBin();
    if (m_bin.empty()) {
        m_error = "no PostgreSQL server in /usr/lib/postgresql/*/bin: install the postgresql package "
                  "(scripts/install-deps does)";
        return false;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    // When running as root, every command goes through runuser as nobody.
    if (::geteuid() == 0) {
        // PostgreSQL refuses to run as root.
        m_user = "nobody";
        const passwd* entry = ::getpwnam(m_user.c_str());
        if (!entry) {
            m_error = "no user " + m_user + " to run PostgreSQL as";
            return false;
        }
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    char folder[] = "/tmp/vantrel-store-pg-XXXXXX";
    if (!::mkdtemp(folder)) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    m_dir = folder;
    // The temporary folder must belong to the cluster's user so that initdb can create the data
    // folder inside it.
    if (!m_user.empty() && ::chown(m_dir.c_str(), uid, gid) != 0) {
        m_error = "cannot give " + m_dir + " to " + m_user + ": " + std::strerror(errno);
        fs::remove_all(m_dir);
        return false;
    }
    // The watchdog is started before initdb, so the folder is removed even if the program ends
    // during the steps below.
    startWatchdog();

    const std::string data = m_dir + "/data";
    if (run({m_bin + "initdb", "-D", data, "-U", kSuperuser, "-A", "trust", "-E", "UTF8", "--no-locale", "-N"},
            "initdb.log", 120) != 0) {
        m_error = "initdb failed: " + tail("initdb.log");
        return false;
    }
    // The port is free when looked at; another program may take it before the server does.
    for (int attempt = 0; attempt < 3 && !m_running; ++attempt) {
        // A new port is taken on each of up to three tries, because another program may grab the
        // port between this check and the server's bind.
        const int port = freeLoopbackPort();
        const std::string options = "-p " + std::to_string(port) + " -k " + m_dir +
                                    " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
        // -w makes pg_ctl wait until the server accepts connections, for at most 60 s. The run
        // limit of 90 s is longer than that.
        if (run({m_bin + "pg_ctl", "start", "-w", "-t", "60", "-D", data, "-l", m_dir + "/server.log", "-o", options},
                "pg_ctl.log", 90) == 0) {
            m_port = port;
            m_running = true;
        }
    }
    if (!m_running) {
        m_error = "pg_ctl start failed: " + tail("pg_ctl.log") + "\n" + tail("server.log");
        return false;
    }
    if (run({m_bin + "createdb", "-h", "127.0.0.1", "-p", std::to_string(m_port), "-U", kSuperuser, kDatabase},
            "createdb.log", 60) != 0) {
        m_error = "createdb failed: " + tail("createdb.log");
        // The server is stopped and the folder removed here, because a start that returns false
        // leaves m_running false.
        stop();
        return false;
    }
    return true;
}

void PostgresCluster::startWatchdog()
{
    // A shell that waits for the end of this program (its pipe closes then, however the program
    // ends), stops the server and removes the folder. In a session of its own, so that a signal
    // to the test's process group does not take it along.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    // The name string becomes $0, so $1 is the folder. cat blocks until every write end of the
    // pipe is closed; then the remaining words run and the folder is deleted.
    std::vector<std::string> words = {"/bin/sh", "-c",
                                      "d=$1; shift; cat >/dev/null; \"$@\" >/dev/null 2>&1; rm -rf -- \"$d\"",
                                      "vantrel-store-pg-watchdog", m_dir};
    if (!m_user.empty())
        words.insert(words.end(), {"runuser", "-u", m_user, "--"});
    words.insert(words.end(), {m_bin + "pg_ctl", "stop", "-D", m_dir + "/data", "-m", "immediate", "-w", "-t", "30"});
    std::vector<char*> argv = argvOf(words);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(fds[0], 0);
        // Closing every descriptor from 3 upward makes sure the child holds no copy of the pipe's
        // write end; otherwise cat would never see end of file.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    // If fork fails, there is no watchdog. stop then removes the folder itself.
    if (pid < 0) {
        ::close(fds[1]);
        return;
    }
    // Only this process holds the write end, so closing it, or the process ending, releases the
    // watchdog.
    m_watchdogPipe = fds[1];
    m_watchdog = pid;
}

// Runs command in its own process group, as the cluster's user when one is set, with stdin from
// /dev/null and output appended to log in the folder. It polls every 20 ms. On timeout the whole
// group is killed and the result is -1, the same as a failed fork. Otherwise it returns the exit
// code, or 128 plus the signal number, so SIGTERM (15) gives 143.
int PostgresCluster::run(const std::vector<std::string>& command, const std::string& log, int timeoutSeconds) const
{
    std::vector<std::string> words;
    if (!m_user.empty())
        words = {"runuser", "-u", m_user, "--"};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv = argvOf(words);
    const std::string logPath = m_dir + "/" + log;
    // Append mode keeps the output of every pg_ctl attempt in one log for tail.
    const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // The cluster's user may not enter the test's own working folder.
        if (::chdir(m_dir.c_str()) != 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns at most the last 2000 bytes of the log. A missing log gives an empty string.
std::string PostgresCluster::tail(const std::string& log) const
{
    std::ifstream in(m_dir + "/" + log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Connection superuser(const std::string& url)
{
    // Connecting waits at most 10 s, and statement_timeout is set to 30000 ms; the option text is
    // percent-encoded inside the URL.
    const std::string conninfo = url + "?connect_timeout=10&options=-c%20statement_timeout%3D30000";
    Connection c(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("cannot connect to the test cluster: ") + PQerrorMessage(c.get()));
    // Server notices are dropped so they do not appear in the test output.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

} // namespace

// Throws if the server does not run, or if the result of the SQL is an error. PQexec can run
// several statements separated by semicolons.
void PostgresCluster::script(const std::string& sql) const
{
    if (!m_running)
        throw std::runtime_error("the PostgreSQL cluster does not run: " + m_error);
    const Connection c = superuser(url());
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(std::string("a script failed: ") + PQresultErrorMessage(r.get()));
}

// Parameters are sent as text for $1, $2 and so on. Only the first column of each row is returned,
// and a NULL comes back as an empty string.
std::vector<std::string> PostgresCluster::query(const std::string& sql, const std::vector<std::string>& params) const
{
    if (!m_running)
        throw std::runtime_error("the PostgreSQL cluster does not run: " + m_error);
    const Connection c = superuser(url());
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(c.get(), sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0), &PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
    std::vector<std::string> column;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        column.emplace_back(PQgetvalue(r.get(), row, 0));
    return column;
}

// Stops the server at once without a clean shutdown, then either releases the watchdog and waits
// up to 60 s for it to delete the folder, or deletes the folder directly. A second call does
// nothing, because the flags and the folder name are cleared.
void PostgresCluster::stop()
{
    if (m_running) {
        run({m_bin + "pg_ctl", "stop", "-D", m_dir + "/data", "-m", "immediate", "-w", "-t", "30"}, "pg_ctl.log", 45);
        m_running = false;
    }
    if (m_watchdogPipe >= 0) {
        // The watchdog removes the folder now.
        ::close(m_watchdogPipe);
        m_watchdogPipe = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (::waitpid(m_watchdog, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (!m_dir.empty()) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    m_dir.clear();
}
