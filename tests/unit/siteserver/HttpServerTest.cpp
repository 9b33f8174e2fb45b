// The HTTP core against raw loopback clients, so that the exact bytes on the wire are the test's:
// keep-alive and HTTP/1.0, the size limits (also for chunked bodies), the read deadline that
// ends a trickling client without stopping anyone else, the PROXY header of a trusted peer, and
// answers that a handler gives later, never, or as raw bytes; the lanes (bounded queues, deadlines,
// a body limit of their own) and the cap of connections per client address.
#include "net/HttpServer.h"
#include "net/Bulkhead.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A blocking client socket with a bounded wait on every read.
class RawClient
{
public:
    // from: the local address to connect from (any of 127.0.0.0/8 on loopback).
    explicit RawClient(int port, const char* from = nullptr)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    bool send(const std::string& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // Reads until the text contains `until`, the peer closes, or the time is up.
    std::string read(const std::string& until, std::chrono::milliseconds limit = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_buffer.find(until) == std::string::npos && !m_closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                break;
            char chunk[65536];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                m_closed = true;
            else
                m_buffer.append(chunk, size_t(n));
        }
        return m_buffer;
    }
    // True when the server closes the connection within the limit.
    bool closedWithin(std::chrono::milliseconds limit)
    {
        read(std::string(1, '\0') + "never", limit);
        return m_closed;
    }
    void clear() { m_buffer.clear(); }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_buffer;
};

class HttpServerTest : public testing::Test
{
protected:
    void start(HttpLimits limits = {}, std::vector<std::string> trusted = {})
    {
        m_server = std::make_unique<HttpServer>(
            m_io, m_workers,
            [this](const HttpRequest& request) {
                HttpReply reply =
                    HttpReply::text(200, "peer=" + request.peer + " direct=" + (request.direct ? "1" : "0") +
                                             " body=" + std::to_string(request.body.size()));
                ++m_handled;
                return reply;
            },
            limits);
        m_server->setTrustedProxies(std::move(trusted));
        std::string error;
        ASSERT_TRUE(m_server->listen("127.0.0.1", 0, error)) << error;
        m_thread = std::thread([this] { m_io.run(); });
    }
    void startDeferred(HttpServer::DeferredHandler handler, HttpLanes lanes = {}, HttpLimits limits = {})
    {
        m_server = std::make_unique<HttpServer>(m_io, m_workers, std::move(handler), limits);
        if (lanes)
            m_server->setLanes(std::move(lanes));
        std::string error;
        ASSERT_TRUE(m_server->listen("127.0.0.1", 0, error)) << error;
        m_thread = std::thread([this] { m_io.run(); });
    }
    void TearDown() override
    {
        if (m_server)
            m_server->stop();
        m_io.stop();
        if (m_thread.joinable())
            m_thread.join();
        m_workers.join();
    }
    int port() const { return m_server->port(); }

    boost::asio::io_context m_io;
    boost::asio::thread_pool m_workers{2};
    std::unique_ptr<HttpServer> m_server;
    std::thread m_thread;
    std::atomic<int> m_handled{0};
};

std::string get(const std::string& extra = "", const std::string& version = "1.1")
{
    return "GET /x HTTP/" + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST_F(HttpServerTest, KeepAliveAndHttp10)
{
    start();
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(get() + get()));
    // Two pipelined requests, two answers on the one connection, which stays open.
    ASSERT_NE(client.read("body=0HTTP/1.1 200").find("body=0HTTP/1.1 200"), std::string::npos);
    EXPECT_FALSE(client.closedWithin(300ms));
    const std::string both = client.read("");
    EXPECT_NE(both.rfind("body=0"), both.find("body=0")) << both;

    RawClient old(port());
    ASSERT_TRUE(old.send(get("", "1.0")));
    const std::string reply = old.read("body=0");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
    EXPECT_TRUE(old.closedWithin(2000ms)) << "HTTP/1.0 without keep-alive must close";
}

TEST_F(HttpServerTest, SizeLimits)
{
    HttpLimits limits;
    limits.bodyBytes = 1000;
    limits.headerBytes = 2000;
    start(limits);
    struct Case
    {
        const char* what;
        std::string request;
        const char* status;
    };
    const std::string big(1500, 'x');
    std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i)
        chunked += "64\r\n" + std::string(100, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    const std::vector<Case> cases = {
        {"a body within the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", "200"},
        {"a declared body above it", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1500\r\n\r\n" + big, "413"},
        {"chunks adding up above it", chunked, "413"},
        {"a header above its limit", get("X-Filler: " + std::string(3000, 'h') + "\r\n"), "431"},
        {"not HTTP", "\x01\x02garbage\r\n\r\n", "400"},
    };
    for (const Case& c : cases) {
        RawClient client(port());
        ASSERT_TRUE(client.send(c.request)) << c.what;
        const std::string reply = client.read("\r\n\r\n");
        EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << reply.substr(0, 80);
    }
}

TEST_F(HttpServerTest, RequestsFramedTwoWaysOrWithoutTheirHostAreRefused)
{
    start();
    struct Case
    {
        const char* what;
        std::string request;
        const char* status;
    };
    // What follows a body that is read as empty would be a second, smuggled request.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const std::vector<Case> cases = {
        {"chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, "200"},
        {"Chunked in capitals", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunks, "200"},
        {"xchunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, "400"},
        {"gzip, chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks, "400"},
        {"two codings headers",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
         "400"},
        {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", "400"},
        {"HTTP/1.1 with two", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
        {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", "200"},
    };
    for (const Case& c : cases) {
        RawClient client(port());
        ASSERT_TRUE(client.send(c.request)) << c.what;
        const std::string reply = client.read("\r\n\r\n");
        EXPECT_EQ(reply.substr(9, 3), c.status) << c.what << ": " << reply.substr(0, 80);
        if (std::string(c.status) == "400") {
            EXPECT_TRUE(client.closedWithin(2000ms)) << c.what;
        }
    }
    EXPECT_EQ(3, m_handled.load()) << "no refused request, nor what followed one, reached the handler";
}

TEST_F(HttpServerTest, TricklingClientsAreCutOffAndDoNotStopService)
{
    HttpLimits limits;
    limits.readDeadline = 1000ms;
    start(limits);
    // More slow clients than there are threads of any kind: each sends a header line now and then.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(slow.back()->send("GET /x HTTP/1.1\r\n"));
    }
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(200ms);
        for (auto& client : slow)
            client->send("X-Slow: 1\r\n");
    }
    // Meanwhile a normal client is served at once.
    RawClient normal(port());
    ASSERT_TRUE(normal.send(get()));
    EXPECT_NE(normal.read("body=0", 2000ms).find("200"), std::string::npos);
    // Past the deadline, every trickling connection is closed although it keeps sending.
    for (auto& client : slow) {
        client->send("X-Slow: 2\r\n");
        EXPECT_TRUE(client->closedWithin(3000ms));
    }
    EXPECT_EQ(m_handled.load(), 1);
}

TEST_F(HttpServerTest, ClientAddressFromATrustedProxyOnly)
{
    start({}, {"127.0.0.1"});
    struct Case
    {
        const char* what;
        std::string bytes;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"PROXY line", "PROXY TCP4 10.1.2.3 10.0.0.1 5555 60002\r\n" + get(), "peer=10.1.2.3 direct=0"},
        {"X-Forwarded-For, last hop", get("X-Forwarded-For: 1.1.1.1, 10.9.9.9\r\n"), "peer=10.9.9.9 direct=0"},
        {"nothing", get(), "peer=127.0.0.1 direct=1"},
    };
    for (const Case& c : cases) {
        RawClient client(port());
        ASSERT_TRUE(client.send(c.bytes));
        EXPECT_NE(client.read("body=").find(c.expected), std::string::npos) << c.what << ": " << client.read("");
    }
}

TEST_F(HttpServerTest, UntrustedPeerCannotNameAnotherAddress)
{
    start({}, {"10.0.0.99"});
    RawClient forwarded(port());
    ASSERT_TRUE(forwarded.send(get("X-Forwarded-For: 10.9.9.9\r\n")));
    // The address stays the socket's; the request still counts as forwarded (no test hooks).
    EXPECT_NE(forwarded.read("body=").find("peer=127.0.0.1 direct=0"), std::string::npos);

    RawClient proxyLine(port());
    ASSERT_TRUE(proxyLine.send("PROXY TCP4 10.1.2.3 10.0.0.1 5555 60002\r\n" + get()));
    EXPECT_NE(proxyLine.read("\r\n\r\n").find("400"), std::string::npos);
}

// What a handler keeps to answer later, as the test hooks keep a reply they hold back.
class HeldAnswers
{
public:
    void hold(HttpAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(std::move(answer));
        m_arrived.notify_all();
    }
    // The count-th answer held (from 1), once it is.
    std::optional<HttpAnswer> wait(size_t count)
    {
        std::unique_lock lock(m_mutex);
        if (!m_arrived.wait_for(lock, 5s, [&] { return m_answers.size() >= count; }))
            return std::nullopt;
        return m_answers[count - 1];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<HttpAnswer> m_answers;
};

TEST_F(HttpServerTest, AnAnswerGivenLaterFromAnotherThreadReachesTheClientOnce)
{
    HeldAnswers held;
    startDeferred([&](const HttpRequest&, HttpAnswer answer) { held.hold(std::move(answer)); });
    RawClient client(port());
    ASSERT_TRUE(client.send(get()));
    const auto first = held.wait(1);
    ASSERT_TRUE(first);
    EXPECT_EQ("", client.read("HTTP/1.1", 300ms)) << "nothing is sent before the answer";
    std::thread([&] {
        (*first)(HttpReply::text(200, "first"));
        (*first)(HttpReply::text(500, "second"));
    }).join();
    const std::string reply = client.read("first");
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_EQ(std::string::npos, reply.find("second")) << reply;

    // Keep-alive holds as for a reply returned at once.
    client.clear();
    ASSERT_TRUE(client.send(get()));
    const auto next = held.wait(2);
    ASSERT_TRUE(next);
    (*next)(HttpReply::text(200, "next"));
    const std::string after = client.read("next");
    EXPECT_NE(std::string::npos, after.find("next"));
    EXPECT_EQ(std::string::npos, after.find("second")) << after;
}

TEST_F(HttpServerTest, AnAnswerNeverGivenOrGivenAsRawBytesEndsTheConnection)
{
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n";
    startDeferred([&](const HttpRequest& request, HttpAnswer answer) {
        if (request.target == "/raw")
            answer.raw(header);
        // Anything else: the answer is dropped unanswered.
    });
    RawClient dropped(port());
    ASSERT_TRUE(dropped.send(get()));
    EXPECT_TRUE(dropped.closedWithin(3000ms));
    EXPECT_EQ("", dropped.read(""));

    RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /raw HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(raw.closedWithin(3000ms));
    EXPECT_EQ(header, raw.read("")) << "the bytes as they stand, and not one more";
}

// A gate that the test opens: work that waits at it stands for a database that does not answer.
class Gate
{
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait_for(lock, 10s, [&] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

std::string post(const std::string& target, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// A queue whose work is stuck is full at its bound: what comes next is answered at once with the
// lane's own refusal, and the other lanes (another queue, the I/O thread) are served as before.
// A deadline answers for work that has not claimed the answer, and the work finds that out before
// it takes effect; work that claimed it in time is answered by itself, however late.
TEST_F(HttpServerTest, LanesKeepAStuckQueueToItselfAndAnswerAtTheirDeadline)
{
    Gate gate;
    Bulkhead stuck("stuck", 1, 2);
    Bulkhead free("free", 2, 8);
    std::atomic<int> effects{0};
    std::atomic<int> refusedEffects{0};
    const auto lanes = [&](const HttpRequest& request) {
        HttpLane lane;
        lane.unavailable = [](const HttpRequest&) { return HttpReply::text(503, "busy, lane's own"); };
        if (request.path.rfind("/stuck", 0) == 0) {
            lane.queue = &stuck;
        } else if (request.path.rfind("/late", 0) == 0) {
            lane.queue = &free;
            lane.deadline = 300ms;
        } else if (request.path == "/inline") {
            lane.answeredInline = true;
        } else {
            lane.queue = &free;
        }
        return lane;
    };
    startDeferred(
        [&](const HttpRequest& request, HttpAnswer answer) {
            if (request.path.rfind("/stuck", 0) == 0)
                gate.wait();
            if (request.path == "/late/unclaimed") {
                std::this_thread::sleep_for(1000ms);
                (request.claimBeforeDeadline() ? effects : refusedEffects)++;
            } else if (request.path == "/late/claimed") {
                EXPECT_TRUE(request.claimBeforeDeadline());
                ++effects;
                std::this_thread::sleep_for(1000ms);
            }
            answer(HttpReply::text(200, "done " + request.path));
        },
        lanes);

    // Two fill the stuck queue (one running, one waiting); the third is refused without waiting.
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(waiting.back()->send(post("/stuck", "")));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stuck.depth() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stuck.depth(), 2u);

    struct Case
    {
        const char* path;
        const char* reply;
        std::chrono::milliseconds within;
    };
    const Case cases[] = {
        {"/stuck", "busy, lane's own", 500ms},
        {"/other", "done /other", 500ms},
        {"/inline", "done /inline", 500ms},
        {"/late/unclaimed", "busy, lane's own", 800ms},
        {"/late/claimed", "done /late/claimed", 3000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto sent = std::chrono::steady_clock::now();
        RawClient client(port());
        ASSERT_TRUE(client.send(post(c.path, "")));
        const std::string reply = client.read(c.reply, 3000ms);
        EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, c.within);
    }
    EXPECT_GE(stuck.refused(), 1u);
    // The unclaimed work ran on after its deadline and found it had passed; the claimed one took effect.
    const auto settled = std::chrono::steady_clock::now() + 5s;
    while (refusedEffects + effects < 2 && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(refusedEffects.load(), 1);
    EXPECT_EQ(effects.load(), 1);

    gate.open();
    for (auto& client : waiting)
        EXPECT_NE(client->read("done /stuck").find("done /stuck"), std::string::npos);
    stuck.join();
    free.join();
}

TEST_F(HttpServerTest, ALaneTakesNoLargerBodyThanItsOwnLimit)
{
    const auto lanes = [](const HttpRequest& request) {
        HttpLane lane;
        lane.answeredInline = true;
        if (request.path == "/small")
            lane.bodyBytes = 100;
        return lane;
    };
    startDeferred(
        [](const HttpRequest& request, HttpAnswer answer) {
            answer(HttpReply::text(200, "body=" + std::to_string(request.body.size())));
        },
        lanes);
    struct Case
    {
        const char* path;
        size_t bytes;
        const char* status;
    };
    const Case cases[] = {
        {"/small", 100, "200"},
        {"/small", 101, "413"},
        {"/large", 100000, "200"},
    };
    std::string chunked = "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i)
        chunked += "28\r\n" + std::string(40, 'c') + "\r\n";
    RawClient chunks(port());
    ASSERT_TRUE(chunks.send(chunked + "0\r\n\r\n"));
    EXPECT_EQ(chunks.read("\r\n\r\n").substr(0, 12), "HTTP/1.1 413") << "chunks adding up above it";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.bytes));
        RawClient client(port());
        ASSERT_TRUE(client.send(post(c.path, std::string(c.bytes, 'b'))));
        EXPECT_EQ(client.read("\r\n\r\n").substr(0, 12), std::string("HTTP/1.1 ") + c.status);
    }
}

// One address full of idle connections: its next one is closed at once, another address is
// served, and a place that comes free is taken again.
TEST_F(HttpServerTest, OneAddressHoldsNoMoreConnectionsThanItsCap)
{
    HttpLimits limits;
    limits.connectionsPerAddress = 3;
    start(limits);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawClient>(port(), "127.0.0.1"));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The server has taken them in before the next one comes.
    RawClient first(port(), "127.0.0.1");
    EXPECT_TRUE(first.closedWithin(2000ms));

    RawClient other(port(), "127.0.0.2");
    ASSERT_TRUE(other.send(get()));
    EXPECT_NE(other.read("body=0", 2000ms).find("200"), std::string::npos);

    idle.pop_back();
    std::this_thread::sleep_for(200ms);
    RawClient again(port(), "127.0.0.1");
    ASSERT_TRUE(again.send(get()));
    EXPECT_NE(again.read("body=0", 2000ms).find("200"), std::string::npos);
}

} // namespace
