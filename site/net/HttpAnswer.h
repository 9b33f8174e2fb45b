#pragma once

#include "net/HttpMessage.h"

#include <functional>
#include <memory>
#include <string>

// The answer to one request, for a handler that gives it when it has it rather than by returning
// it: from any thread, now or later, without holding a worker meanwhile. The first answer counts
// and any later one is ignored; a connection whose answer is never given closes once the last copy
// of it is gone.
class HttpAnswer
{
public:
    // What the connection does with an answer.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        virtual void reply(HttpReply reply) = 0;
        virtual void raw(std::string bytes) = 0;
    };

    explicit HttpAnswer(std::shared_ptr<Sink> sink) : m_sink(std::move(sink)) {}

    void operator()(HttpReply reply) const { m_sink->reply(std::move(reply)); }
    // Bytes written as they stand, no reply around them, and the connection closed after them:
    // for an answer that is not a well-formed reply on purpose.
    void raw(std::string bytes) const { m_sink->raw(std::move(bytes)); }

private:
    std::shared_ptr<Sink> m_sink;
};

// A handler that answers by returning the reply.
using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
// One that answers through the HttpAnswer. The request lives until the call returns.
using HttpDeferredHandler = std::function<void(const HttpRequest&, HttpAnswer)>;

// The handler as one that answers through an HttpAnswer.
inline HttpDeferredHandler deferredHandler(HttpHandler handler)
{
    return [handler = std::move(handler)](const HttpRequest& request, HttpAnswer answer) { answer(handler(request)); };
}
