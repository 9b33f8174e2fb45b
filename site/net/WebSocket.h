#pragma once

#include "net/HttpMessage.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One open WebSocket as a handler sees it. Every call may come from any thread.
class WebSocketPeer
{
public:
    virtual ~WebSocketPeer() = default;
    // Queued in order; a peer that does not read what it is sent is closed rather than buffered
    // without end.
    virtual void send(std::string text) = 0;
    // 1000 normal, 1008 policy (bad message, token refused), 1011 server error.
    virtual void close(uint16_t code, std::string reason) = 0;
    virtual uint64_t id() const = 0;
};

// What the server calls for the WebSockets of one path. Calls for one peer come one after
// another, in order, on the worker pool (they may touch the database); closed() comes once.
class WebSocketHandler
{
public:
    virtual ~WebSocketHandler() = default;
    virtual void opened(const std::shared_ptr<WebSocketPeer>& peer, const HttpRequest& request) = 0;
    virtual void received(const std::shared_ptr<WebSocketPeer>& peer, const std::string& text) = 0;
    virtual void closed(const std::shared_ptr<WebSocketPeer>& peer) = 0;
};

struct WebSocketLimits
{
    std::size_t messageBytes = 4096;
    std::chrono::milliseconds handshakeTimeout{10000};
    // Silence after which the connection is closed (with a ping at half of it, which browsers
    // answer by themselves): a page that vanished with its network does not stay connected.
    std::chrono::milliseconds idleTimeout{30000};
    std::size_t queuedMessages = 256; // outgoing messages a slow peer may have waiting
    std::size_t pendingMessages = 32; // incoming messages waiting for the handler
};
