/*
 * Runs vantrel-sim headless as a child process and gives tests its port, its test hooks and its
 * record file. The constructor spawns it with standard output on a pipe, waits up to ten seconds
 * for the ready line and reads the port from it. The destructor ends the child with SIGTERM, while
 * kill() ends it with SIGKILL. post() sends JSON to a hook over HTTP. records() parses the record
 * file as one JSON value per non-empty line, and calls() keeps only lines that have "method".
 */
#include "SimProcess.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Sends the signal, then checks for exit every 50 ms for up to 100 tries, about five seconds.
// After that it sends SIGKILL and waits without limit, so the child is always reaped.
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

} // namespace

SimProcess::SimProcess(const std::string& recordFile, int port, const std::vector<std::string>& extra)
    : m_recordFile(recordFile)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    // Arguments given in `extra` come after the fixed ones.
    std::vector<std::string> args = {VANTREL_SIM, "--headless", "--port", portText, "--record", recordFile};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, VANTREL_SIM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so a read returns end of file once the child closes its
    // output or exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start vantrel-sim");
    }

    // The ready line, within ten seconds (the sanitizer build starts slowly).
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops at the first newline, at end of file or at the deadline. poll's 200 ms limit keeps the
    // deadline checked even while nothing arrives.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, 200) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    const std::string prefix = "vantrel-sim: ready on 127.0.0.1:";
    // rfind at position 0 is a starts-with test. Anything else, including an empty line after a
    // time-out, kills the child and throws.
    if (line.rfind(prefix, 0) != 0) {
        reap(m_pid, SIGKILL);
        m_pid = -1;
        throw std::runtime_error("vantrel-sim did not get ready: " + line);
    }
    // stoi reads the digits after the prefix and stops at the newline.
    m_port = std::stoi(line.substr(prefix.size()));
}

SimProcess::~SimProcess()
{
    if (m_pid > 0)
        reap(m_pid, SIGTERM);
}

void SimProcess::kill()
{
    if (m_pid > 0)
        reap(m_pid, SIGKILL);
    m_pid = -1;
}

int SimProcess::post(const std::string& path, const nlohmann::json& body)
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    const auto reply = client.Post(path.c_str(), body.dump(), "application/json");
    // -1 when there is no reply at all, for example when the connection fails or times out after
    // five seconds.
    return reply ? reply->status : -1;
}

std::string SimProcess::rawRecord() const
{
    std::ifstream file(m_recordFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<nlohmann::json> SimProcess::records() const
{
    std::vector<nlohmann::json> lines;
    std::istringstream text(rawRecord());
    for (std::string line; std::getline(text, line);)
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::vector<nlohmann::json> SimProcess::calls() const
{
    std::vector<nlohmann::json> lines;
    for (nlohmann::json& line : records())
        if (line.contains("method"))
            lines.push_back(std::move(line));
    return lines;
}
