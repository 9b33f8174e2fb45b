#pragma once

#include "net/HttpAnswer.h"
#include "net/HttpMessage.h"
#include "net/RequestMetrics.h"
#include "net/WebSocket.h"

class Bulkhead;

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

struct HttpLimits
{
    std::size_t headerBytes = 16 * 1024;
    std::size_t bodyBytes = 1024 * 1024;
    // From the first byte of a request (or the end of the previous reply) to its last byte: a
    // client that trickles its header never holds a connection longer than this.
    std::chrono::milliseconds readDeadline{10000};
    std::chrono::milliseconds writeDeadline{10000};
    // From the accept (or the PROXY line) to the end of the TLS handshake, on the TLS listener.
    std::chrono::milliseconds handshakeDeadline{10000};
    std::size_t maxConnections = 20000;
    // Connections one client address may hold at once (a trusted proxy's are not counted): one
    // host cannot take the whole of maxConnections from everyone else.
    std::size_t connectionsPerAddress = 512;
};

// Where a request waits for its answer, and what it is told when it cannot have one in time.
struct HttpLane
{
    bool answeredInline = false; // on the I/O thread that read it: quick work that never blocks
    Bulkhead* queue = nullptr;   // else on this bounded queue; neither: the listener's worker pool
    // The answer when the queue is full, the deadline passes first, or the handler throws; none:
    // a plain 503 (500 for a handler that throws).
    std::function<HttpReply(const HttpRequest&)> unavailable;
    // From the end of the request; zero: none. Past it the request is answered `unavailable`, and
    // the handler finds the time in HttpRequest::deadline.
    std::chrono::milliseconds deadline{0};
    // The largest body of such a request; zero: the listener's bodyBytes.
    std::size_t bodyBytes = 0;
    // Where the request's answer and its time are counted; none: nowhere.
    RequestMetrics::Route* route = nullptr;
};

// Picks the lane of a request from its head (its body is not read yet).
using HttpLanes = std::function<HttpLane(const HttpRequest&)>;

// One HTTP listener of the site in the shape of Beast's advanced server: an acceptor, one small
// session per connection owning its socket and buffers, every wait bounded by a timer. Handlers
// run where their lane says (setLanes), by default on the worker pool, which also carries the
// WebSockets' calls. The plain port and the pages' TLS port are one of these each, on the same
// io_context.
class HttpServer
{
public:
    using Handler = HttpHandler;
    using DeferredHandler = HttpDeferredHandler;

    HttpServer(boost::asio::io_context& io, boost::asio::thread_pool& workers, Handler handler, HttpLimits limits);
    HttpServer(boost::asio::io_context& io, boost::asio::thread_pool& workers, DeferredHandler handler,
               HttpLimits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Peers whose PROXY protocol header (or X-Forwarded-For) names the real client.
    void setTrustedProxies(std::vector<std::string> addresses);

    // Makes every connection of this listener TLS (before listen()); requests are marked tls.
    void setTls(std::shared_ptr<boost::asio::ssl::context> context);

    // The lane of every request (before listen()).
    void setLanes(HttpLanes lanes);

    // Requests for this path that ask for a WebSocket become one, carried by the handler, whose
    // calls run on `calls` (nullptr: the worker pool).
    void addWebSocket(const std::string& path, WebSocketHandler& handler, WebSocketLimits limits = {},
                      boost::asio::thread_pool* calls = nullptr);

    // Binds and starts accepting; false with a reason when the address cannot be had.
    bool listen(const std::string& address, int port, std::string& error);
    int port() const;
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};
