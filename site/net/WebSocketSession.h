#pragma once

#include "net/WebSocket.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>

// Takes over an HTTP connection whose request asks for a WebSocket, answers the upgrade and then
// carries the handler's messages; its own strand on the worker pool keeps one peer's calls in
// order. `slot` is released when the connection ends (the server counts connections with it).
// One session class serves both listeners; the TLS one hands over its stream after the handshake.
void startWebSocketSession(boost::beast::tcp_stream&& stream,
                           boost::beast::http::request<boost::beast::http::string_body> upgrade,
                           std::shared_ptr<HttpRequest> request, WebSocketHandler& handler,
                           boost::asio::thread_pool& workers, const WebSocketLimits& limits,
                           std::shared_ptr<void> slot);
void startWebSocketSession(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream,
                           boost::beast::http::request<boost::beast::http::string_body> upgrade,
                           std::shared_ptr<HttpRequest> request, WebSocketHandler& handler,
                           boost::asio::thread_pool& workers, const WebSocketLimits& limits,
                           std::shared_ptr<void> slot);
