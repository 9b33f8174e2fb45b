/*
 * Runs one WebSocket over a plain or a TLS stream. start() moves to the stream's executor, where
 * accept() answers the upgrade and a read loop and a one-at-a-time write queue then run. Every
 * handler call is posted to a strand of its own on the worker pool, so one peer's calls stay in
 * order. send() and close() may come from any thread, but they only post to the stream's executor,
 * so the queue and the plain flags are touched there alone. m_pending and m_readPaused, shared by
 * both sides, stop reading while the handler is behind, and ended() posts closed() once, whatever
 * ended the connection.
 */
#include "net/WebSocketSession.h"

#include "common/Log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

// Shared by both stream types' sessions; the atomic increment gives each session its own id,
// starting at 1, even when sessions start on different threads.
std::atomic<uint64_t> g_nextId{1};
constexpr uint16_t kPolicyError = 1008;
constexpr uint16_t kInternalError = 1011;

template <typename Stream>
class WebSocketSession : public WebSocketPeer, public std::enable_shared_from_this<WebSocketSession<Stream>>
{
public:
    // The session counts as not open until the upgrade succeeds. The strand made here is what
    // serialises this peer's handler calls, and m_slot lives as long as the object does.
    WebSocketSession(Stream&& stream, WebSocketHandler& handler, net::thread_pool& workers,
                     const WebSocketLimits& limits, std::shared_ptr<void> slot)
        : m_ws(std::move(stream)), m_handler(handler), m_calls(net::make_strand(workers)), m_limits(limits),
          m_slot(std::move(slot)), m_id(g_nextId++)
    {
    }

    // Hops to the stream's executor before m_ws is touched; shared_from_this needs the object to
    // be owned by a shared_ptr already, which the free start() below ensures.
    void start(http::request<http::string_body> upgrade, std::shared_ptr<HttpRequest> request)
    {
        net::dispatch(m_ws.get_executor(), [self = this->shared_from_this(), upgrade = std::move(upgrade),
                                            request = std::move(request)]() mutable {
            self->accept(std::move(upgrade), std::move(request));
        });
    }

    void send(std::string text) override;
    void close(uint16_t code, std::string reason) override;
    uint64_t id() const override { return m_id; }

private:
    // The upgrade request has already been read, so only the answer is left to do. A failed
    // handshake returns without ended(), so the handler hears neither opened() nor closed() for
    // it.
    void accept(http::request<http::string_body> upgrade, std::shared_ptr<HttpRequest> request)
    {
        // The HTTP session's deadline is no longer ours: the WebSocket keeps its own time.
        beast::get_lowest_layer(m_ws).expires_never();
        // Beast's timers take over: with keep_alive_pings a ping goes out after half the idle time
        // in silence, and a read that times out reaches ended().
        websocket::stream_base::timeout timeout;
        timeout.handshake_timeout = m_limits.handshakeTimeout;
        timeout.idle_timeout = m_limits.idleTimeout;
        timeout.keep_alive_pings = true;
        m_ws.set_option(timeout);
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, "vantrel-site"); }));
        // A larger incoming message fails the read and so reaches ended(), not the handler.
        m_ws.read_message_max(m_limits.messageBytes);
        m_ws.auto_fragment(false);
        m_ws.async_accept(upgrade, [self = this->shared_from_this(), request](beast::error_code ec) {
            if (ec)
                return;
            // opened() is posted before the first read starts, so on the strand it comes before
            // every received().
            self->m_open = true;
            net::post(self->m_calls, [self, request] { self->call([&] { self->m_handler.opened(self, *request); }); });
            self->read();
        });
    }

    // Only a push into an empty queue starts a write; later ones wait for write() to chain to
    // them, keeping a single write in flight.
    void sendNow(std::string text)
    {
        if (!m_open || m_closing)
            return;
        // With queuedMessages 256, the next send while 256 are waiting aborts the connection
        // instead of queuing.
        if (m_queue.size() >= m_limits.queuedMessages) {
            // Its own socket buffers are full: a close frame would wait behind them too.
            SiteLog::warn("websocket_slow_peer", {{"peer", m_id}});
            return abort();
        }
        m_queue.push_back(std::move(text));
        if (m_queue.size() == 1)
            write();
    }

    // A handler that throws loses its peer, not the server.
    template <typename F> void call(F&& f)
    {
        // close() only posts, so the close frame is sent on the stream's executor after this
        // returns.
        try {
            f();
        } catch (const std::exception& e) {
            SiteLog::error("websocket_handler_failed", {{"error", e.what()}});
            close(kInternalError, "server error");
        }
    }

    void read()
    {
        m_ws.async_read(m_buffer, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return self->ended();
            // A binary frame ends the session through the ordinary close path with 1008.
            if (!self->m_ws.got_text()) {
                self->m_buffer.clear();
                return self->closeNow(websocket::close_code::policy_error, "text only");
            }
            std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.clear();
            // Counted before the post, so the strand's decrement cannot run first and wrap below
            // zero.
            ++self->m_pending;
            net::post(self->m_calls, [self, text = std::move(text)] {
                // Once closed() has run, messages still waiting on the strand are dropped, so
                // received() never follows it.
                if (!self->m_ended)
                    self->call([&] { self->m_handler.received(self, text); });
                if (--self->m_pending < self->m_limits.pendingMessages && self->m_readPaused)
                    net::post(self->m_ws.get_executor(), [self] { self->resumeReading(); });
            });
            // A peer that sends faster than the handler takes its messages waits for it.
            if (self->m_pending >= self->m_limits.pendingMessages) {
                // With pendingMessages 32, the 32nd unhandled message sets the pause and no read
                // starts; the handler finishing one takes m_pending to 31, sees the flag and posts
                // resumeReading.
                self->m_readPaused = true;
                // The handler may have caught up in between and seen no pause.
                if (self->m_pending >= self->m_limits.pendingMessages)
                    return;
                // Reads on here instead. A resumeReading posted in the meantime runs later on this
                // executor, finds the flag false and starts no second read.
                self->m_readPaused = false;
            }
            self->read();
        });
    }

    void resumeReading()
    {
        if (m_readPaused.exchange(false) && !m_closing)
            read();
    }

    // The buffer points into m_queue.front(), which stays until the write completes; push_back on
    // a deque leaves that string where it is.
    void write()
    {
        m_ws.text(true);
        m_ws.async_write(net::buffer(m_queue.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return self->ended();
            // When closing, the rest of the queue was dropped, so the close frame goes out once
            // this write is done.
            self->m_queue.pop_front();
            if (!self->m_queue.empty() && !self->m_closing)
                self->write();
            else if (self->m_closing && !self->m_closeSent)
                self->sendClose();
        });
    }

    // A second close, or one before the upgrade, does nothing. The messages behind the one being
    // written are discarded, so the close frame waits for at most one write.
    void closeNow(uint16_t code, const std::string& reason)
    {
        if (!m_open || m_closing)
            return;
        m_closing = true;
        m_closeReason.code = code;
        m_closeReason.reason = reason;
        // A write in progress finishes first; the close frame follows it.
        if (m_queue.empty())
            sendClose();
        else
            m_queue.erase(m_queue.begin() + 1, m_queue.end());
    }

    void sendClose()
    {
        m_closeSent = true;
        // The socket is shut whatever the close handshake's outcome; a read failing afterwards
        // finds ended() already posted.
        m_ws.async_close(m_closeReason, [self = this->shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->m_ws).socket().close(ignored);
            self->ended();
        });
    }

    // No goodbye: the socket goes, and every operation on it ends with an error.
    void abort()
    {
        // Sends nothing: closing the socket makes the pending read and write fail, and their
        // ended() calls find it already posted.
        if (!m_open)
            return;
        m_closing = true;
        // The message being written stays until its write has failed.
        if (!m_queue.empty())
            m_queue.erase(m_queue.begin() + 1, m_queue.end());
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
        ended();
    }

    // Once, whatever ended the connection: the handler hears of it after its other calls.
    void ended()
    {
        // Read and write may both fail for one connection; the flag keeps closed() to one call,
        // and none is posted for a session that never opened.
        if (!m_open || m_endedPosted)
            return;
        m_endedPosted = true;
        // On the strand, closed() runs after every received() posted before it, and m_ended makes
        // later ones skip the handler.
        net::post(m_calls, [self = this->shared_from_this()] {
            self->m_ended = true;
            self->call([&] { self->m_handler.closed(self); });
        });
    }

    websocket::stream<Stream> m_ws;
    beast::flat_buffer m_buffer;
    WebSocketHandler& m_handler;
    net::strand<net::thread_pool::executor_type> m_calls;
    WebSocketLimits m_limits;
    // Released only with the session object, which may outlive the connection while a handler
    // still holds the peer.
    std::shared_ptr<void> m_slot;
    const uint64_t m_id;
    // While a write is in flight, its front is the text being written.
    std::deque<std::string> m_queue;
    websocket::close_reason m_closeReason;
    // Increased on the stream side and decreased on the strand, hence atomic.
    std::atomic<size_t> m_pending{0};
    // m_open through m_endedPosted are used only on the stream's executor.
    bool m_open = false;
    bool m_closing = false;
    bool m_closeSent = false;
    bool m_endedPosted = false;
    // Shared with the strand on the worker pool, hence atomic.
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_readPaused{false};
};

// Callable from any thread; sendNow does the work on the stream's executor and drops the text once
// closing has begun.
template <typename Stream> void WebSocketSession<Stream>::send(std::string text)
{
    net::post(m_ws.get_executor(),
              [self = this->shared_from_this(), text = std::move(text)]() mutable { self->sendNow(std::move(text)); });
}

// closeNow ignores this once closing has begun.
template <typename Stream> void WebSocketSession<Stream>::close(uint16_t code, std::string reason)
{
    net::post(m_ws.get_executor(),
              [self = this->shared_from_this(), code, reason = std::move(reason)] { self->closeNow(code, reason); });
}

// make_shared here is what lets start() and every callback use shared_from_this.
template <typename Stream>
void start(Stream&& stream, http::request<http::string_body> upgrade, std::shared_ptr<HttpRequest> request,
           WebSocketHandler& handler, net::thread_pool& workers, const WebSocketLimits& limits,
           std::shared_ptr<void> slot)
{
    std::make_shared<WebSocketSession<Stream>>(std::move(stream), handler, workers, limits, std::move(slot))
        ->start(std::move(upgrade), std::move(request));
}

} // namespace

void startWebSocketSession(beast::tcp_stream&& stream, http::request<http::string_body> upgrade,
                           std::shared_ptr<HttpRequest> request, WebSocketHandler& handler, net::thread_pool& workers,
                           const WebSocketLimits& limits, std::shared_ptr<void> slot)
{
    start(std::move(stream), std::move(upgrade), std::move(request), handler, workers, limits, std::move(slot));
}

void startWebSocketSession(beast::ssl_stream<beast::tcp_stream>&& stream, http::request<http::string_body> upgrade,
                           std::shared_ptr<HttpRequest> request, WebSocketHandler& handler, net::thread_pool& workers,
                           const WebSocketLimits& limits, std::shared_ptr<void> slot)
{
    start(std::move(stream), std::move(upgrade), std::move(request), handler, workers, limits, std::move(slot));
}
