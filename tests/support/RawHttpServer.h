#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP server on 127.0.0.1 for tests: every request is kept byte for byte, and the n-th
// connection gets the n-th canned reply (the last one again once they run out), after the given
// delay, and is closed. An empty reply means: read the request and never answer.
class RawHttpServer
{
public:
    explicit RawHttpServer(std::vector<std::string> replies,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const;
    std::vector<std::string> requests() const;
    int connections() const { return m_connections; }

    // A reply with Content-Length and Connection: close added after the given header lines.
    static std::string reply(const std::string& statusLine, const std::vector<std::string>& headers,
                             const std::string& body);
    // A port on 127.0.0.1 that nothing listens on.
    static int unusedPort();
    // Takes libcurl's proxy variables out of the environment, so that the clients under test
    // reach the loopback servers directly, whatever proxy the machine has.
    static void bypassProxies();

private:
    void run();
    void serve(int fd, const std::string& reply);

    std::vector<std::string> m_replies;
    std::chrono::milliseconds m_delay;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
