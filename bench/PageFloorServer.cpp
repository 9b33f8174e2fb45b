// The floor of the evaluator page's latency: the site's own HTTP and WebSocket core with handlers
// that do nothing. A POST is answered at once, on the I/O thread that read it, as the site answers
// a device call; a WebSocket on /echo sends back what it gets.
#include "net/HttpServer.h"
#include "net/JsonReply.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>

namespace {

class Echo : public WebSocketHandler
{
public:
    void opened(const std::shared_ptr<WebSocketPeer>&, const HttpRequest&) override {}
    void received(const std::shared_ptr<WebSocketPeer>& peer, const std::string& text) override { peer->send(text); }
    void closed(const std::shared_ptr<WebSocketPeer>&) override {}
};

} // namespace

int main()
{
    boost::asio::thread_pool workers(2); // outlives the context, whose sessions hold its strands
    boost::asio::io_context io;
    Echo echo;
    HttpServer server(
        io, workers,
        [](const HttpRequest&) {
            return jsonReply({{"code", 0}, {"text", nullptr}});
        },
        HttpLimits{});
    server.setLanes([](const HttpRequest&) {
        HttpLane lane;
        lane.answeredInline = true;
        return lane;
    });
    server.addWebSocket("/echo", echo);
    std::string error;
    if (!server.listen("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "bench_page_floor: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready on %d\n", server.port());
    std::fflush(stdout);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    io.run();
    workers.stop();
    workers.join();
    return 0;
}
