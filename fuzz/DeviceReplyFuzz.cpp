// The driver's reading of the communication server's replies, over a real loopback connection:
// curl's HTTP reading and the protocol's JSON rules together. The input is split at "\n--\n"
// into the replies of successive calls; a reply that does not begin with "HTTP/" is sent as the
// body of a 200 reply, one that does is sent as it stands. Whatever arrives, every call returns
// a result with a LastError the terminal can show.
#include "EvaluatorClient.h"
#include "VantrelEvaluator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

// A loopback HTTP server on a port the kernel picks, answering each accepted connection with the
// next queued reply; one instance serves the whole fuzzing process.
class ReplyServer
{
public:
    ReplyServer()
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        // Port 0 in addr lets the kernel choose; getsockname then reads back the port actually
        // bound.
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            std::abort();
        m_port = ntohs(addr.sin_port);
        // The thread is detached and runs for the life of the process, since the server is a
        // static in the fuzz entry.
        std::thread([this] { run(); }).detach();
    }

    int port() const { return m_port; }

    // Replaces any replies left over from the previous input, so each input starts with its own
    // queue.
    void load(std::deque<std::string> replies)
    {
        std::lock_guard lock(m_mutex);
        m_replies = std::move(replies);
    }

private:
    void run()
    {
        for (;;) {
            const int fd = accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Two-second limits on reading and writing, so a client that stalls cannot hold the
            // single serving thread forever.
            timeval timeout{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            // The whole request is read before answering, so that closing never resets it.
            if (readRequest(fd)) {
                std::string reply;
                {
                    std::lock_guard lock(m_mutex);
                    // When the queue is empty the reply stays empty and the connection is just
                    // closed after the request.
                    if (!m_replies.empty()) {
                        reply = std::move(m_replies.front());
                        m_replies.pop_front();
                    }
                }
                for (std::size_t sent = 0; sent < reply.size();) {
                    const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += std::size_t(n);
                }
            }
            // Shutting down the write side first sends an end of stream the client can read before
            // the socket goes.
            shutdown(fd, SHUT_WR);
            close(fd);
        }
    }

    // Reads until the headers' blank line, then until Content-Length more bytes: with the blank
    // line found at 120 and Content-Length: 30, it needs 120 + 4 + 30 = 154 bytes. Returns false
    // if the peer closes, fails or times out first.
    static bool readRequest(int fd)
    {
        std::string request;
        char buffer[4096];
        std::size_t needed = std::string::npos;
        while (request.size() < needed) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            request.append(buffer, std::size_t(n));
            if (needed == std::string::npos) {
                const std::size_t end = request.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                std::size_t body = 0;
                const std::size_t at = request.find("Content-Length:");
                // A Content-Length found only after the headers' end belongs to the body and is
                // ignored.
                if (at != std::string::npos && at < end)
                    body = std::strtoul(request.c_str() + at + 15, nullptr, 10);
                needed = end + 4 + body;
            }
        }
        return true;
    }

    int m_listener = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::deque<std::string> m_replies;
};

bool validUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three,
        // 11110xxx four; any other lead byte makes n 0 and fails.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += n;
    }
    return true;
}

// Every nonzero result must leave an error of a kind the terminal can show, text in valid UTF-8,
// null or an integer; anything else aborts, which the fuzzer records as a crash.
void check(const EvaluatorClient& client, int32_t result)
{
    if (result == 0)
        return;
    const auto& error = client.lastError();
    if (error.kind == VE_VALUE_TEXT && !validUtf8(error.text))
        std::abort();
    if (error.kind != VE_VALUE_TEXT && error.kind != VE_VALUE_NULL && error.kind != VE_VALUE_INT)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ReplyServer server;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::deque<std::string> replies;
    // Splits the input at each "\n--\n": "{}\n--\nHTTP/1.1 500 X\r\n\r\n" gives a 200 reply with a
    // two-byte body, then the second piece as it stands.
    for (std::size_t from = 0;;) {
        const std::size_t at = input.find("\n--\n", from);
        const std::string_view piece =
            input.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
        if (piece.substr(0, 5) == "HTTP/") {
            replies.emplace_back(piece);
        } else {
            replies.push_back("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                              std::to_string(piece.size()) + "\r\n\r\n" + std::string(piece));
        }
        if (at == std::string_view::npos)
            break;
        // Skips the four bytes of the separator.
        from = at + 4;
    }
    server.load(std::move(replies));

    EvaluatorClient client;
    client.setTimeoutMs(3000);
    const int32_t connected = client.connect("127.0.0.1", server.port(), 7);
    check(client, connected);
    // Without a connection the later calls have nothing to talk to, so the input ends here.
    if (connected != 0)
        return 0;
    check(client, client.login("demo", "secret"));
    check(client, client.welcome(0));
    check(client, client.notice(2, "公告"));
    check(client, client.logout());
    return 0;
}
