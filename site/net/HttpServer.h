#pragma once

#include "net/HttpAnswer.h"
#include "net/HttpMessage.h"
#include "net/WebSocket.h"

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
};

// One HTTP listener of the site in the shape of Beast's advanced server: an acceptor, one small
// session per connection owning its socket and buffers, every wait bounded by a timer. Handlers
// run on the worker pool, since they hash passwords and wait for the database, except the quick
// ones named by setAnsweredInline. The plain port and the pages' TLS port are one of these each,
// on the same io_context and pool.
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

    // Requests that this says yes to are answered on the I/O thread that read them, without the
    // hop to the worker pool and back: for calls known to take a few statements against a local
    // database, where the two hand-overs cost more than the work.
    void setAnsweredInline(std::function<bool(const HttpRequest&)> quick);

    // Requests for this path that ask for a WebSocket become one, carried by the handler.
    void addWebSocket(const std::string& path, WebSocketHandler& handler, WebSocketLimits limits = {});

    // Binds and starts accepting; false with a reason when the address cannot be had.
    bool listen(const std::string& address, int port, std::string& error);
    int port() const;
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};
