#include "net/HttpServer.h"

#include "common/CallDeadline.h"
#include "common/Log.h"
#include "net/Bulkhead.h"
#include "net/WebSocketSession.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

bool HttpRequest::hasQueryKey(const std::string& lowerName) const
{
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string key = query.substr(start, std::min(query.find('=', start), end) - start);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (key == lowerName)
            return true;
        start = end + 1;
    }
    return false;
}

struct HttpServer::Shared
{
    net::io_context& io;
    net::thread_pool& workers;
    DeferredHandler handler;
    HttpLimits limits;
    std::mutex mutex;
    std::vector<std::string> trusted;
    struct WebSocketPath
    {
        WebSocketHandler* handler = nullptr;
        WebSocketLimits limits;
        net::thread_pool* calls = nullptr; // nullptr: the workers
    };
    std::map<std::string, WebSocketPath> webSockets;
    HttpLanes lanes; // set before listening, read only after
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<net::ssl::context> tls;
    std::atomic<size_t> connections{0};
    std::atomic<bool> stopping{false};
    std::map<std::string, size_t> perAddress; // under mutex
    // Refusals that say why are logged once a minute at most: a flood must not flood the log too.
    std::chrono::steady_clock::time_point outOfFilesLogged{};
    std::chrono::steady_clock::time_point fullLogged{};
    size_t refusedSinceLogged = 0;

    Shared(net::io_context& i, net::thread_pool& w, DeferredHandler h, HttpLimits l)
        : io(i), workers(w), handler(std::move(h)), limits(l)
    {
    }

    bool isTrusted(const std::string& address)
    {
        std::lock_guard lock(mutex);
        return trustedLocked(address);
    }
    bool trustedLocked(const std::string& address) const
    {
        return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
    }

    // A place for a new connection from address, held until the returned slot goes (the HTTP
    // session's, then its WebSocket's); nothing when the listener or the address is full.
    static std::shared_ptr<void> admit(const std::shared_ptr<Shared>& self, const std::string& address,
                                       std::string& refusal)
    {
        std::lock_guard lock(self->mutex);
        if (self->connections >= self->limits.maxConnections) {
            refusal = "connections_full";
            return nullptr;
        }
        const bool counted = !self->trustedLocked(address);
        const auto held = self->perAddress.find(address);
        if (counted && held != self->perAddress.end() && held->second >= self->limits.connectionsPerAddress) {
            refusal = "address_connections_full";
            return nullptr;
        }
        ++self->connections;
        if (counted)
            ++self->perAddress[address];
        // It points at the listener only so that an empty slot can be told from a held one.
        return std::shared_ptr<void>(self.get(), [self, address, counted](void*) {
            --self->connections;
            if (!counted)
                return;
            std::lock_guard lock(self->mutex);
            const auto it = self->perAddress.find(address);
            if (it != self->perAddress.end() && --it->second == 0)
                self->perAddress.erase(it);
        });
    }

    // true when a line about this kind of trouble is due (one a minute at most).
    bool due(std::chrono::steady_clock::time_point& last)
    {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::minutes(1)) {
            ++refusedSinceLogged;
            return false;
        }
        last = now;
        return true;
    }
    size_t takeRefusedCount()
    {
        std::lock_guard lock(mutex);
        return std::exchange(refusedSinceLogged, 0);
    }
};

namespace {

std::string endpointText(const tcp::endpoint& endpoint, bool withPort)
{
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    std::string text = address.to_string();
    if (!withPort)
        return text;
    if (address.is_v6())
        text = "[" + text + "]";
    return text + ":" + std::to_string(endpoint.port());
}

// "PROXY TCP4 src dst sport dport": the source address, or nothing when the line is not one.
std::optional<std::string> proxyLineSource(const std::string& line)
{
    if (line.rfind("PROXY ", 0) != 0)
        return std::nullopt;
    std::vector<std::string> words;
    size_t start = 6;
    while (start < line.size()) {
        const size_t end = std::min(line.find(' ', start), line.size());
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (words.size() == 1 && words[0] == "UNKNOWN")
        return std::string();
    if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6"))
        return std::nullopt;
    boost::system::error_code ec;
    const auto address = net::ip::make_address(words[1], ec);
    if (ec)
        return std::nullopt;
    return address.to_string();
}

// What a client that speaks plain HTTP to the TLS port reads before the connection closes.
const std::string& plainToTlsReply()
{
    static const std::string body = "此端口只接受 HTTPS 连接\n";
    static const std::string reply = "HTTP/1.1 400 Bad Request\r\nServer: vantrel-site\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return reply;
}

// Every reply of the TLS listener: a browser that has seen it once goes to https by itself for a
// year, so a network in between cannot hold it on plain HTTP. Without includeSubDomains: the
// bank's other hosts are not ours to decide for.
constexpr const char* kStrictTransportSecurity = "max-age=31536000";

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection of either listener. Stream is the plain tcp_stream or the TLS stream over it;
// everything apart from the handshake and the goodbye is the same code.
template <typename Stream> class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>>
{
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

public:
    HttpSession(tcp::socket&& socket, std::shared_ptr<HttpServer::Shared> shared, std::shared_ptr<void> slot)
        : m_stream(open(std::move(socket), *shared)), m_shared(std::move(shared)), m_slot(std::move(slot)),
          m_deadlineTimer(m_stream.get_executor())
    {
    }

    void run()
    {
        net::dispatch(m_stream.get_executor(),
                      beast::bind_front_handler(&HttpSession::start, this->shared_from_this()));
    }

private:
    static Stream open(tcp::socket&& socket, HttpServer::Shared& shared)
    {
        if constexpr (kTls)
            return Stream(std::move(socket), *shared.tls);
        else
            return Stream(std::move(socket));
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(m_stream); }

    void start()
    {
        boost::system::error_code ec;
        lowest().socket().set_option(tcp::no_delay(true), ec);
        const auto remote = lowest().socket().remote_endpoint(ec);
        if (ec)
            return;
        m_socketPeer = endpointText(remote, false);
        m_local = endpointText(lowest().socket().local_endpoint(ec), true);
        m_trusted = m_shared->isTrusted(m_socketPeer);
        m_peer = m_socketPeer;
        if (m_trusted)
            readProxyLine();
        else
            afterProxyLine();
    }

    // A trusted balancer may open the connection with a PROXY protocol line naming the client; on
    // the TLS port it comes before the handshake.
    void readProxyLine()
    {
        lowest().expires_after(m_shared->limits.readDeadline);
        const auto space = m_buffer.prepare(512);
        lowest().async_read_some(space, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
            if (ec)
                return self->drop();
            self->m_buffer.commit(n);
            const auto data = self->m_buffer.data();
            const std::string head(static_cast<const char*>(data.data()), data.size());
            if (head.rfind("PROXY ", 0) != 0 && std::string("PROXY ").rfind(head, 0) != 0)
                return self->afterProxyLine(); // the balancer's own request, or its TLS handshake
            const size_t eol = head.find("\r\n");
            if (eol == std::string::npos) {
                if (head.size() > 107)
                    return self->drop();
                return self->readProxyLine();
            }
            const auto source = proxyLineSource(head.substr(0, eol));
            if (!source)
                return self->drop();
            if (!source->empty()) {
                self->m_peer = *source;
                self->m_direct = false;
                self->m_proxied = true;
            }
            self->m_buffer.consume(eol + 2);
            self->afterProxyLine();
        });
    }

    void afterProxyLine()
    {
        if constexpr (kTls)
            handshake();
        else
            readRequest();
    }

    // A handshake of its own bound: a client that opens the connection and never finishes it is
    // dropped as a trickling header is.
    void handshake()
    {
        lowest().expires_after(m_shared->limits.handshakeDeadline);
        m_stream.async_handshake(net::ssl::stream_base::server, m_buffer.data(),
                                 [self = this->shared_from_this()](beast::error_code ec, size_t used) {
                                     if (ec) {
                                         // OpenSSL has sent nothing yet when the first bytes are a plain HTTP request.
                                         if (ec.category() == net::error::get_ssl_category() &&
                                             ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                                                 SSL_R_HTTP_REQUEST)
                                             return self->answerPlainRequest();
                                         return self->drop();
                                     }
                                     self->m_buffer.consume(used);
                                     self->readRequest();
                                 });
    }

    void answerPlainRequest()
    {
        lowest().expires_after(m_shared->limits.writeDeadline);
        net::async_write(lowest(), net::buffer(plainToTlsReply()),
                         [self = this->shared_from_this()](beast::error_code, size_t) {
                             beast::error_code ignored;
                             self->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
                             self->lowest().close();
                         });
    }

    void readRequest()
    {
        // A request refused before its head is read belongs to no route, nor to the one before.
        m_lane = {};
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_shared->limits.headerBytes));
        m_parser->body_limit(m_shared->limits.bodyBytes);
        lowest().expires_after(m_shared->limits.readDeadline);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                beast::bind_front_handler(&HttpSession::onHeader, this->shared_from_this()));
    }

    // The lane is known from the head: its body limit holds before the body is read.
    void onHeader(beast::error_code ec, size_t)
    {
        if (ec)
            return onRead(ec, 0);
        m_headAt = std::chrono::steady_clock::now();
        if (m_shared->lanes) {
            m_lane = m_shared->lanes(*headOf(m_parser->get()));
            if (m_lane.bodyBytes != 0) {
                // The parser judged a declared length against the listener's limit already.
                const auto declared = m_parser->content_length();
                if (declared && *declared > m_lane.bodyBytes)
                    return refuse(413, "Request Entity Too Large");
                m_parser->body_limit(m_lane.bodyBytes);
            }
        }
        http::async_read(m_stream, m_buffer, *m_parser,
                         beast::bind_front_handler(&HttpSession::onRead, this->shared_from_this()));
    }

    // The request as the handlers see it, without its body.
    std::shared_ptr<HttpRequest> headOf(const http::request<http::string_body>& message)
    {
        auto request = std::make_shared<HttpRequest>();
        request->method = std::string(message.method_string());
        request->target = std::string(message.target());
        const size_t question = request->target.find('?');
        request->path = request->target.substr(0, question);
        if (question != std::string::npos)
            request->query = request->target.substr(question + 1);
        for (const auto& field : message) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            auto [it, fresh] = request->headers.emplace(name, std::string(field.value()));
            if (!fresh)
                it->second += ", " + std::string(field.value());
        }
        request->version = message.version();
        request->localHost = m_local;
        request->peer = m_peer;
        request->direct = m_direct;
        return request;
    }

    void onRead(beast::error_code ec, size_t)
    {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted)
            return drop();
        if (ec == http::error::body_limit)
            return refuse(413, "Request Entity Too Large");
        if (ec == http::error::header_limit)
            return refuse(431, "Request Header Fields Too Large");
        if (ec) {
            if (m_parser->got_some())
                return refuse(400, "Bad Request");
            return drop();
        }

        const auto& message = m_parser->get();
        if (!framedPlainly(message))
            return refuse(400, "Bad Request");
        m_keepAlive = message.keep_alive();
        const std::shared_ptr<HttpRequest> request = headOf(message);
        request->body = message.body();
        // TLS ended at a trusted balancer counts as TLS: its cookies are to be marked Secure too.
        request->tls = kTls || (m_trusted && request->header("x-forwarded-proto") == "https");
        // A forwarded request is never direct, whoever sent it.
        if (request->headers.count("x-forwarded-for") || request->headers.count("forwarded")) {
            request->direct = false;
            if (m_trusted && !m_proxied) {
                const std::string& chain = request->headers["x-forwarded-for"];
                const size_t comma = chain.rfind(',');
                std::string last = chain.substr(comma == std::string::npos ? 0 : comma + 1);
                last.erase(0, last.find_first_not_of(' '));
                last.erase(last.find_last_not_of(' ') + 1);
                boost::system::error_code bad;
                net::ip::make_address(last, bad);
                if (!last.empty() && !bad)
                    request->peer = last;
            }
        }
        m_version = message.version();
        m_head = message.method() == http::verb::head;

        if (beast::websocket::is_upgrade(message)) {
            HttpServer::Shared::WebSocketPath target;
            {
                std::lock_guard lock(m_shared->mutex);
                if (const auto it = m_shared->webSockets.find(request->path); it != m_shared->webSockets.end())
                    target = it->second;
            }
            if (!target.handler)
                return refuse(404, "Not Found");
            // The connection counts against the limits for as long as the WebSocket lives.
            startWebSocketSession(std::move(m_stream), m_parser->release(), request, *target.handler,
                                  target.calls ? *target.calls : m_shared->workers, target.limits, std::move(m_slot));
            return;
        }

        HttpAnswer answer(std::make_shared<Answer>(this->shared_from_this()));
        auto lane = std::make_shared<const HttpLane>(m_lane);
        if (lane->deadline.count() > 0) {
            request->deadline = std::chrono::steady_clock::now() + lane->deadline;
            request->answeredBy = std::make_shared<std::atomic<int>>(0);
            m_deadlineTimer.expires_at(request->deadline);
            m_deadlineTimer.async_wait([request, answer, lane](beast::error_code ec) {
                if (!ec && request->claimForDeadline())
                    answer(unavailable(*lane, *request, 503));
            });
        }
        if (lane->answeredInline) {
            // The answer is posted to this connection's strand: what the handler posted to other
            // connections (a page's new screen) is queued ahead of it, so the page is not kept
            // waiting while the caller's reply is written.
            call(*m_shared, *lane, *request, answer);
            return;
        }
        auto work = [shared = m_shared, lane, request, answer] {
            // Answered already: nothing that the work would do is wanted any more.
            if (request->answeredByDeadline())
                return;
            call(*shared, *lane, *request, answer);
        };
        if (!lane->queue)
            net::post(m_shared->workers, std::move(work));
        else if (!lane->queue->post(std::move(work)) && (!request->answeredBy || request->claimForDeadline()))
            answer(unavailable(*lane, *request, 503));
    }

    static HttpReply unavailable(const HttpLane& lane, const HttpRequest& request, unsigned status)
    {
        if (lane.unavailable)
            return lane.unavailable(request);
        HttpReply reply = HttpReply::text(status, status == 503 ? "Service Unavailable" : "Internal Server Error");
        if (status == 503)
            reply.headers.emplace_back("Retry-After", "1");
        return reply;
    }

    static void call(HttpServer::Shared& shared, const HttpLane& lane, const HttpRequest& request,
                     const HttpAnswer& answer)
    {
        // The store gives up on a database that is away by the caller's deadline, not its own.
        const CallDeadline::Scope deadline(request.deadline);
        try {
            shared.handler(request, answer);
        } catch (const std::exception& e) {
            SiteLog::error("handler_failed", {{"path", request.path}, {"error", e.what()}});
            answer(unavailable(lane, request, 500));
        }
    }

    // The connection's side of an HttpAnswer: the first answer goes to the connection's strand.
    class Answer : public HttpAnswer::Sink
    {
    public:
        explicit Answer(std::shared_ptr<HttpSession> session) : m_session(std::move(session)) {}

        void reply(HttpReply reply) override
        {
            if (m_given.exchange(true))
                return;
            net::post(m_session->m_stream.get_executor(),
                      [session = m_session, reply = std::move(reply)]() mutable { session->send(std::move(reply)); });
        }
        void raw(std::string bytes) override
        {
            if (m_given.exchange(true))
                return;
            net::post(m_session->m_stream.get_executor(), [session = m_session, bytes = std::move(bytes)]() mutable {
                session->sendRaw(std::move(bytes));
            });
        }

    private:
        std::shared_ptr<HttpSession> m_session;
        std::atomic<bool> m_given{false};
    };

    // A request whose end is read one way here and another way by a proxy in front is the start of
    // a smuggled one: only "chunked" alone frames a body besides Content-Length. HTTP/1.1 names
    // its host exactly once.
    static bool framedPlainly(const http::request<http::string_body>& message)
    {
        const auto codings = message.equal_range(http::field::transfer_encoding);
        if (codings.first != codings.second &&
            (std::next(codings.first) != codings.second || !beast::iequals(codings.first->value(), "chunked")))
            return false;
        if (message.version() >= 11 && message.count(http::field::host) != 1)
            return false;
        return true;
    }

    void refuse(unsigned status, const char* text)
    {
        m_keepAlive = false;
        m_version = 11;
        HttpReply reply = HttpReply::text(status, text);
        reply.close = true;
        send(std::move(reply));
    }

    void send(HttpReply reply)
    {
        m_deadlineTimer.cancel();
        if (m_lane.route)
            m_lane.route->answered(reply.status, std::chrono::steady_clock::now() - m_headAt);
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(m_version);
        response->result(reply.status);
        response->set(http::field::server, "vantrel-site");
        response->set(http::field::content_type, reply.contentType);
        for (const auto& [name, value] : reply.headers)
            response->set(name, value);
        if constexpr (kTls)
            response->set(http::field::strict_transport_security, kStrictTransportSecurity);
        const bool keepAlive = m_keepAlive && !reply.close;
        response->keep_alive(keepAlive);
        lowest().expires_after(m_shared->limits.writeDeadline);
        response->body() = std::move(reply.body);
        response->prepare_payload();
        if (m_head)
            response->body().clear();
        http::async_write(m_stream, *response,
                          [self = this->shared_from_this(), response, keepAlive](beast::error_code ec, size_t) {
                              if (ec)
                                  return self->drop();
                              if (!keepAlive)
                                  return self->close();
                              self->readRequest();
                          });
    }

    void sendRaw(std::string bytes)
    {
        m_deadlineTimer.cancel();
        auto data = std::make_shared<std::string>(std::move(bytes));
        lowest().expires_after(m_shared->limits.writeDeadline);
        net::async_write(m_stream, net::buffer(*data),
                         [self = this->shared_from_this(), data](beast::error_code ec, size_t) {
                             if (ec)
                                 return self->drop();
                             self->close();
                         });
    }

    // The end of a connection whose peer is still there: TLS says goodbye first, within the write
    // deadline.
    void close()
    {
        if constexpr (kTls) {
            lowest().expires_after(m_shared->limits.writeDeadline);
            m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->lowest().close(); });
        } else {
            drop();
        }
    }

    // The end of a connection that failed or timed out: nothing more is said on it.
    void drop()
    {
        beast::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        lowest().close();
    }

    Stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::shared_ptr<HttpServer::Shared> m_shared;
    std::shared_ptr<void> m_slot; // this connection's place in the listener's limits
    net::steady_timer m_deadlineTimer;
    HttpLane m_lane;
    std::chrono::steady_clock::time_point m_headAt;
    std::string m_socketPeer;
    std::string m_peer;
    std::string m_local;
    bool m_trusted = false;
    bool m_proxied = false;
    bool m_direct = true;
    bool m_keepAlive = false;
    bool m_head = false;
    unsigned m_version = 11;
};

void accept(const std::shared_ptr<HttpServer::Shared>& shared)
{
    if (!shared->acceptor || shared->stopping)
        return;
    shared->acceptor->async_accept(net::make_strand(shared->io), [shared](beast::error_code ec, tcp::socket socket) {
        if (shared->stopping)
            return;
        if (!ec) {
            const auto remote = socket.remote_endpoint(ec);
            std::string refusal;
            std::shared_ptr<void> slot;
            if (!ec)
                slot = HttpServer::Shared::admit(shared, endpointText(remote, false), refusal);
            if (!slot) {
                socket.close(ec);
                if (!refusal.empty() && shared->due(shared->fullLogged))
                    SiteLog::warn(refusal, {{"connections", shared->connections.load()},
                                            {"maxConnections", shared->limits.maxConnections},
                                            {"perAddress", shared->limits.connectionsPerAddress},
                                            {"refusedSinceLastLine", shared->takeRefusedCount()}});
            } else if (shared->tls) {
                std::make_shared<HttpSession<TlsStream>>(std::move(socket), shared, std::move(slot))->run();
            } else {
                std::make_shared<HttpSession<beast::tcp_stream>>(std::move(socket), shared, std::move(slot))->run();
            }
        } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
            if (shared->due(shared->outOfFilesLogged))
                SiteLog::error("out_of_descriptors", {{"error", ec.message()},
                                                      {"connections", shared->connections.load()},
                                                      {"refusedSinceLastLine", shared->takeRefusedCount()}});
            // Out of descriptors: wait a moment instead of spinning on the failing accept.
            auto timer = std::make_shared<net::steady_timer>(shared->io, std::chrono::milliseconds(100));
            timer->async_wait([shared, timer](beast::error_code) { accept(shared); });
            return;
        }
        accept(shared);
    });
}

} // namespace

HttpServer::HttpServer(net::io_context& io, net::thread_pool& workers, Handler handler, HttpLimits limits)
    : HttpServer(io, workers, deferredHandler(std::move(handler)), limits)
{
}

HttpServer::HttpServer(net::io_context& io, net::thread_pool& workers, DeferredHandler handler, HttpLimits limits)
    : m_shared(std::make_shared<Shared>(io, workers, std::move(handler), limits))
{
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::setLanes(HttpLanes lanes)
{
    m_shared->lanes = std::move(lanes);
}

void HttpServer::setTrustedProxies(std::vector<std::string> addresses)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->trusted = std::move(addresses);
}

void HttpServer::setTls(std::shared_ptr<net::ssl::context> context)
{
    m_shared->tls = std::move(context);
}

void HttpServer::addWebSocket(const std::string& path, WebSocketHandler& handler, WebSocketLimits limits,
                              net::thread_pool* calls)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->webSockets[path] = {&handler, limits, calls};
}

bool HttpServer::listen(const std::string& address, int port, std::string& error)
{
    boost::system::error_code ec;
    const auto ip = net::ip::make_address(address, ec);
    if (ec) {
        error = "bad address " + address;
        return false;
    }
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto& acceptor = m_shared->acceptor.emplace(m_shared->io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        m_shared->acceptor.reset();
        return false;
    }
    accept(m_shared);
    return true;
}

int HttpServer::port() const
{
    boost::system::error_code ec;
    return m_shared->acceptor ? m_shared->acceptor->local_endpoint(ec).port() : 0;
}

void HttpServer::stop()
{
    m_shared->stopping = true;
    if (m_shared->acceptor) {
        boost::system::error_code ec;
        m_shared->acceptor->close(ec);
    }
}
