// The WebSocket side of the HTTP core against Beast's own client over loopback: messages in order
// and the handler told of the end once, the limits that close a connection (binary, too large,
// too slow a reader, silence), and a close that the handler asks for.
#include "net/HttpServer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Echoes; "close" asks the server to close with 4000; "flood" sends big messages without end.
class TestHandler : public WebSocketHandler
{
public:
    void opened(const std::shared_ptr<WebSocketPeer>& peer, const HttpRequest& request) override
    {
        m_path = request.path;
        {
            std::lock_guard lock(m_mutex);
            m_peer = peer;
        }
        ++m_opened;
    }
    void received(const std::shared_ptr<WebSocketPeer>& peer, const std::string& text) override
    {
        ++m_received;
        if (text == "close")
            return peer->close(4000, "asked");
        if (text == "flood") {
            const std::string big(64 * 1024, 'x');
            for (int i = 0; i < 2000; ++i)
                peer->send(big);
            return;
        }
        peer->send(text);
    }
    void closed(const std::shared_ptr<WebSocketPeer>&) override
    {
        std::lock_guard lock(m_mutex);
        ++m_closed;
        m_changed.notify_all();
    }
    std::shared_ptr<WebSocketPeer> peer()
    {
        std::lock_guard lock(m_mutex);
        return m_peer;
    }
    bool waitClosed(int count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_closed >= count; });
    }

    std::atomic<int> m_opened{0};
    std::atomic<int> m_received{0};
    int m_closed = 0;
    std::string m_path;
    std::shared_ptr<WebSocketPeer> m_peer; // the last one opened
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// A blocking client whose every read gives up after two seconds.
class Client
{
public:
    Client(int port, const std::string& path = "/ws") : m_ws(m_io)
    {
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), uint16_t(port));
        m_ws.next_layer().connect(endpoint);
        timeval limit{2, 0};
        setsockopt(m_ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m_ws.handshake("127.0.0.1", path);
    }
    void send(const std::string& text, bool binary = false)
    {
        m_ws.binary(binary);
        m_ws.write(net::buffer(text));
    }
    // The next message, or empty with `error` set when the connection ended.
    std::string read(beast::error_code& error)
    {
        beast::flat_buffer buffer;
        m_ws.read(buffer, error);
        return error ? std::string() : beast::buffers_to_string(buffer.data());
    }
    uint16_t closeCode() const { return m_ws.reason().code; }
    websocket::stream<tcp::socket>& stream() { return m_ws; }

private:
    net::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
};

class WebSocketTest : public testing::Test
{
protected:
    void start(WebSocketLimits limits = {}, HttpServer::Handler handler = {})
    {
        if (!handler)
            handler = [](const HttpRequest&) { return HttpReply::text(200, "plain"); };
        m_server = std::make_unique<HttpServer>(m_io, m_workers, std::move(handler), HttpLimits{});
        m_server->setLanes([](const HttpRequest& request) {
            HttpLane lane;
            lane.answeredInline = request.path == "/push";
            return lane;
        });
        m_server->addWebSocket("/ws", m_handler, limits);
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

    // The pool outlives the context: sessions left in it hold strands of the pool.
    net::thread_pool m_workers{2};
    net::io_context m_io;
    std::unique_ptr<HttpServer> m_server;
    std::thread m_thread;
    TestHandler m_handler;
};

TEST_F(WebSocketTest, MessagesComeBackInOrderAndTheEndIsToldOnce)
{
    start();
    {
        Client client(port());
        for (int i = 0; i < 200; ++i)
            client.send("message " + std::to_string(i));
        for (int i = 0; i < 200; ++i) {
            beast::error_code error;
            ASSERT_EQ(client.read(error), "message " + std::to_string(i)) << error.message();
        }
        client.stream().close(websocket::close_code::normal);
    }
    ASSERT_TRUE(m_handler.waitClosed(1, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_handler.m_opened, 1);
    EXPECT_EQ(m_handler.m_received, 200);
    EXPECT_EQ(m_handler.m_closed, 1);
    EXPECT_EQ(m_handler.m_path, "/ws");
}

TEST_F(WebSocketTest, MessagesOutsideTheLimitsCloseTheConnectionUnread)
{
    WebSocketLimits limits;
    limits.messageBytes = 4096;
    start(limits);
    const struct
    {
        const char* what;
        std::string message;
        bool binary;
        uint16_t code;
    } cases[] = {
        {"binary", "\x01\x02", true, 1008},
        {"too large", std::string(4097, 'x'), false, 1009},
        {"the handler's own close", "close", false, 4000},
    };
    int ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = m_handler.m_received;
        Client client(port());
        client.send(c.message, c.binary);
        beast::error_code error;
        client.read(error);
        EXPECT_EQ(error, websocket::error::closed) << error.message();
        EXPECT_EQ(client.closeCode(), c.code);
        ASSERT_TRUE(m_handler.waitClosed(++ended, 5s));
        EXPECT_EQ(m_handler.m_received - before, c.message == "close" ? 1 : 0);
    }
}

TEST_F(WebSocketTest, APeerThatDoesNotReadIsClosedInsteadOfBufferedWithoutEnd)
{
    start();
    Client slow(port());
    slow.send("flood");
    // Never read: the server's queue fills, and it gives up on the peer.
    ASSERT_TRUE(m_handler.waitClosed(1, 10s));
    Client next(port());
    next.send("still here");
    beast::error_code error;
    EXPECT_EQ(next.read(error), "still here") << error.message();
}

TEST_F(WebSocketTest, ASilentPeerIsClosedAfterTheIdleTime)
{
    WebSocketLimits limits;
    limits.idleTimeout = 400ms;
    start(limits);
    Client silent(port());
    const auto started = std::chrono::steady_clock::now();
    // Not reading means not answering the server's ping either, as a vanished tablet does.
    ASSERT_TRUE(m_handler.waitClosed(1, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

// A call answered on the I/O thread that pushes to a page (Appraise and the prompt's screen): the
// page's message is written before the caller's reply, even when the thread has other work queued
// before the push.
TEST_F(WebSocketTest, AnInlineAnswerGoesOutBehindWhatItSentToAPeer)
{
    start({}, [this](const HttpRequest&) {
        net::post(m_io, [] { std::this_thread::sleep_for(300ms); });
        m_handler.peer()->send("pushed");
        return HttpReply::text(200, "answered");
    });
    Client page(port());
    for (int i = 0; i < 500 && m_handler.m_opened == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(m_handler.m_opened, 1);

    net::io_context io;
    tcp::socket caller(io);
    caller.connect({net::ip::make_address("127.0.0.1"), uint16_t(port())});
    timeval limit{5, 0};
    setsockopt(caller.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    net::write(caller, net::buffer(std::string("GET /push HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string reply;
    char chunk[1024];
    while (reply.find("answered") == std::string::npos) {
        beast::error_code error;
        const size_t n = caller.read_some(net::buffer(chunk), error);
        ASSERT_FALSE(error) << error.message() << "; so far: " << reply;
        reply.append(chunk, n);
    }
    EXPECT_GT(page.stream().next_layer().available(), 0u) << "the reply came before the page's message";
    beast::error_code error;
    EXPECT_EQ(page.read(error), "pushed") << error.message();
}

TEST_F(WebSocketTest, OtherPathsAndPlainRequestsAreHttpAsBefore)
{
    start();
    EXPECT_THROW(Client(port(), "/elsewhere"), boost::system::system_error);
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), uint16_t(port())});
    const std::string request = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    net::write(socket, net::buffer(request));
    std::string reply;
    beast::error_code error;
    char chunk[1024];
    for (size_t n; (n = socket.read_some(net::buffer(chunk), error)) > 0 && !error;)
        reply.append(chunk, n);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_NE(reply.find("plain"), std::string::npos) << reply;
    EXPECT_EQ(m_handler.m_opened, 0);
}

} // namespace
