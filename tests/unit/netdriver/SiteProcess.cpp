/*
 * Runs vantrel-site for tests, either as a one-shot command that returns its exit status and
 * output, or as a server on a loopback port. Data folders get their site.db copied from a template
 * folder, which is made once per program by importing the demo staff and removed at exit. The
 * server's standard output is read only for its ready line, which gives the port, while standard
 * error is appended to recordFile + ".log". post() speaks plain HTTP to the test hooks. calls()
 * and events() filter the JSON lines of the record file by "args" and by "event".
 */
#include "SiteProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Same bounded wait as in SimProcess: up to 100 checks 50 ms apart, then SIGKILL and a blocking
// wait.
void reap(pid_t pid, int signal)
{
    ::kill(pid, signal);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The pointers point into `args`, so `args` must stay alive and unchanged while the returned
// vector is used.
std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Reads `fd` until `done` says so, end of file or the deadline.
template <typename Done> std::string readUntil(int fd, Clock::time_point deadline, Done done)
{
    std::string text;
    while (!done(text) && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A file that cannot be opened gives an empty string.
std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The template lives as long as the test program and goes with it.
struct TemplateFolder
{
    // If the import fails, the exception escapes the static initialisation in templateFolder(), so
    // the next call tries to make the template again.
    TemplateFolder()
    {
        char pattern[] = "/tmp/vantrel-site-template-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("cannot make the template folder");
        path = pattern;
        const std::string demo = SiteProcess::demoFolder();
        const SiteCommandResult imported =
            SiteProcess::command({"staff", "import", demo + "/staff.csv", "--photos", demo + "/photos"}, path);
        if (imported.status != 0)
            throw std::runtime_error("cannot import the demo staff: " + imported.output);
    }
    ~TemplateFolder()
    {
        std::error_code ignored;
        // Errors are ignored because this runs at program exit.
        fs::remove_all(path, ignored);
    }
    std::string path;
};

} // namespace

std::string SiteProcess::demoFolder()
{
    return std::string(VANTREL_SOURCE_DIR) + "/site/demo";
}

const std::string& SiteProcess::templateFolder()
{
    // A function-local static: made on the first call, after which every caller shares the same
    // folder.
    static const TemplateFolder folder;
    return folder.path;
}

// Standard output and standard error share one pipe, so the output holds both. The arguments get
// the binary in front and "--data dataDir" at the end.
SiteCommandResult SiteProcess::command(std::vector<std::string> args, const std::string& dataDir,
                                       const std::string& input)
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    args.insert(args.begin(), VANTREL_SITE);
    args.insert(args.end(), {"--data", dataDir});
    std::vector<char*> argv = argvOf(args);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, VANTREL_SITE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error("cannot start vantrel-site");
    }
    // A password is a line; the pipe's buffer holds it whole, so this write does not block.
    if (!input.empty() && write(in[1], input.data(), input.size()) != ssize_t(input.size()))
        throw std::runtime_error("cannot write to vantrel-site");
    // Closing standard input lets the child see end of file after the line it was given.
    close(in[1]);

    SiteCommandResult result;
    // Never done early: it reads until the child closes its output or 60 seconds pass.
    result.output =
        readUntil(out[0], Clock::now() + std::chrono::seconds(60), [](const std::string&) { return false; });
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) {
        // Its output is closed; give it a moment to exit, then stop it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (waitpid(pid, &status, WNOHANG) != pid) {
            reap(pid, SIGKILL);
            result.output += "\n(ended after the time-out)";
            return result;
        }
    }
    // An exit code is returned as it is, and a signal as 128 plus its number; for example SIGKILL
    // (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

SiteProcess::SiteProcess(const std::string& dataDir, const std::string& recordFile, const SiteStart& start)
    : m_recordFile(recordFile)
{
    // site.db is copied only when missing, so a restart on the same folder keeps its database,
    // sessions included.
    fs::create_directories(dataDir);
    if (!fs::exists(dataDir + "/site.db"))
        fs::copy_file(templateFolder() + "/site.db", dataDir + "/site.db");

    const std::string logFile = recordFile + ".log";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // O_APPEND, so a restart that uses the same record name adds to the same log.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> args = {VANTREL_SITE,
                                     "--data",
                                     dataDir,
                                     "--port",
                                     std::to_string(start.port),
                                     "--record",
                                     recordFile,
                                     "--test-hooks",
                                     "--call-deadline-ms",
                                     std::to_string(kSiteCallDeadlineMs)};
    // Without this flag, only devices registered in the data are accepted.
    if (start.openDevices)
        args.push_back("--open-devices");
    args.insert(args.end(), start.extra.begin(), start.extra.end());
    std::vector<char*> argv = argvOf(args);
    const int rc = posix_spawn(&m_pid, VANTREL_SITE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start vantrel-site");
    }

    // The ready line, within twenty seconds (the sanitizer build starts slowly).
    const std::string line = readUntil(out[0], Clock::now() + std::chrono::seconds(20),
                                       [](const std::string& text) { return text.find('\n') != std::string::npos; });
    close(out[0]);
    const std::string prefix = "vantrel-site: ready on 127.0.0.1:";
    // On a bad or missing ready line, the child is killed and the log's contents go into the
    // exception text.
    if (line.rfind(prefix, 0) != 0) {
        reap(m_pid, SIGKILL);
        m_pid = -1;
        throw std::runtime_error("vantrel-site did not get ready: " + line + fileText(logFile));
    }
    m_port = std::stoi(line.substr(prefix.size()));
    // When start.pagesConnected is set, /test/attach must answer 200, or the start counts as
    // failed and the child is killed.
    if (start.pagesConnected && post("/test/attach", {{"all", true}}) != 200) {
        reap(m_pid, SIGKILL);
        m_pid = -1;
        throw std::runtime_error("vantrel-site refused the stand-in pages");
    }
}

SiteProcess::~SiteProcess()
{
    if (m_pid > 0)
        reap(m_pid, SIGTERM);
}

void SiteProcess::kill()
{
    if (m_pid > 0)
        reap(m_pid, SIGKILL);
    m_pid = -1;
}

// Five-second send and receive limits on the socket. "Connection: close" makes the server close
// after its reply, which ends the receive loop. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
int SiteProcess::post(const std::string& path, const nlohmann::json& body, std::string* reply) const
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string content = body.dump();
        const std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) +
            "\r\nConnection: close\r\n\r\n" + content;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, size_t(n));
        }
    }
    close(fd);
    const size_t split = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos)
        return -1;
    if (reply)
        *reply = answer.substr(split + 4);
    // The status starts right after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives atoi("200 OK"), which
    // is 200. The function returns -1 when connecting fails, nothing arrives, or the header has no
    // blank line after it.
    return std::atoi(answer.c_str() + 9);
}

std::string SiteProcess::rawRecord() const
{
    return fileText(m_recordFile);
}

std::vector<nlohmann::json> SiteProcess::records() const
{
    std::vector<nlohmann::json> lines;
    std::istringstream text(rawRecord());
    for (std::string line; std::getline(text, line);)
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Call lines are the ones with an "args" field.
std::vector<nlohmann::json> SiteProcess::calls() const
{
    std::vector<nlohmann::json> lines;
    for (nlohmann::json& line : records())
        if (line.contains("args"))
            lines.push_back(std::move(line));
    return lines;
}

std::vector<nlohmann::json> SiteProcess::events(const std::string& name) const
{
    std::vector<nlohmann::json> lines;
    for (nlohmann::json& line : records())
        if (line.value("event", "") == name)
            lines.push_back(std::move(line));
    return lines;
}
