/*
 * Runs the canned-reply server on one background thread started by the constructor. run polls the
 * listening socket, accepts connections one at a time and passes each to serve. serve reads a full
 * request, records it under m_mutex, waits the delay and sends the reply. The destructor sets
 * m_stop, which the accept, read, delay and hold loops check every 10 to 50 ms. Because
 * connections are served in turn, one held open by an empty reply delays every later connection
 * until the server stops.
 */
#include "RawHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Binding port 0 lets the kernel pick a free loopback port, which getsockname then reads back into
// port.
int listenOn(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

RawHttpServer::RawHttpServer(std::vector<std::string> replies, std::chrono::milliseconds delay)
    : m_replies(std::move(replies)), m_delay(delay)
{
    m_listen = listenOn(m_port);
    m_thread = std::thread([this] { run(); });
}

// The listening socket is closed only after the join, so run never polls a closed descriptor.
RawHttpServer::~RawHttpServer()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

std::string RawHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> RawHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// For example, reply("HTTP/1.1 200 OK", {"Content-Type: text/plain"}, "hi") gives the status line,
// the header, "Content-Length: 2", "Connection: close", a blank line and then "hi".
std::string RawHttpServer::reply(const std::string& statusLine, const std::vector<std::string>& headers,
                                 const std::string& body)
{
    std::string out = statusLine + "\r\n";
    for (const std::string& h : headers)
        out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

// Takes a port the kernel handed out and closes its socket at once, so nothing listens there
// afterwards.
int RawHttpServer::unusedPort()
{
    int port = 0;
    const int fd = listenOn(port);
    ::close(fd);
    return port;
}

void RawHttpServer::bypassProxies()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
}

void RawHttpServer::run()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Connections are numbered from 0. With three replies, connections 0, 1 and 2 get them in
        // turn, and every later connection gets the third again. An empty list gives every
        // connection the empty reply, which is never answered.
        const int n = m_connections++;
        const std::string& canned =
            m_replies.empty() ? std::string() : m_replies[std::min<std::size_t>(n, m_replies.size() - 1)];
        serve(fd, canned);
        ::close(fd);
    }
}

void RawHttpServer::serve(int fd, const std::string& reply)
{
    std::string request;
    std::size_t expected = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading ends when the headers plus Content-Length bytes have arrived, the peer closes, the
    // 10 s deadline passes or the server stops. Whatever has arrived is recorded in each case.
    while (!m_stop && std::chrono::steady_clock::now() < deadline) {
        if (expected != std::string::npos && request.size() >= expected)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        request.append(buf, std::size_t(got));
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos && expected == std::string::npos) {
            std::size_t length = 0;
            // Only the header block is lowercased, so the length header is found in any letter
            // case and the body stays as received.
            std::string lower = request.substr(0, end);
            for (char& c : lower)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            const auto at = lower.find("\r\ncontent-length:");
            if (at != std::string::npos)
                length = std::stoul(lower.substr(at + 17));
            expected = end + 4 + length;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    if (reply.empty()) {
        // Never answer: hold the connection until the test ends.
        while (!m_stop)
            ::poll(nullptr, 0, 50);
        return;
    }
    // The delay is waited out in 10 ms steps so that stopping the server cuts it short.
    for (auto until = std::chrono::steady_clock::now() + m_delay; !m_stop && std::chrono::steady_clock::now() < until;)
        ::poll(nullptr, 0, 10);
    std::size_t sent = 0;
    while (sent < reply.size()) {
        // MSG_NOSIGNAL makes a send to a departed peer fail instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Closing with unread bytes would reset the connection and could cost the client our reply.
    for (int i = 0; i < 20; ++i) {
        // Drains for at most 20 polls of 10 ms each, stopping early once the peer closes or recv
        // fails.
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (::poll(&p, 1, 10) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
}
