#include "server/SiteServer.h"

#include "server/SiteRoutes.h"

#include "common/Clock.h"
#include "common/JsonInput.h"
#include "common/Log.h"
#include "common/Recorder.h"
#include "device/CallLog.h"
#include "device/DeviceService.h"
#include "net/HttpRoutes.h"
#include "net/HttpServer.h"
#include "net/JsonReply.h"
#include "net/TlsContext.h"
#include "pages/WebFiles.h"
#include "pages/evaluator/EvaluatorHub.h"
#include "pages/evaluator/EvaluatorPage.h"
#include "pages/evaluator/SpeechCache.h"
#include "pages/manager/DirectoryPages.h"
#include "pages/manager/LiveBoard.h"
#include "pages/manager/ManagerPages.h"
#include "pages/manager/ReportPages.h"
#include "pairing/Pairing.h"
#include "protocol/DeviceProtocol.h"
#include "reports/Reports.h"
#include "staff/LoginThrottle.h"
#include "staff/StaffLogin.h"
#include "staff/StaffService.h"
#include "store/Store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <libxml/parser.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

using nlohmann::json;
namespace net = boost::asio;

namespace {

bool isLoopback(const std::string& address)
{
    return address == "::1" || address.rfind("127.", 0) == 0;
}

} // namespace

struct SiteServer::Parts
{
    Clock clock;
    std::unique_ptr<Store> store;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<LoginThrottle> throttle;
    std::unique_ptr<StaffLogin> login;
    std::unique_ptr<CallLog> calls;
    std::unique_ptr<StaffService> staff;
    std::unique_ptr<DeviceService> devices;
    std::unique_ptr<SpeechCache> speech;
    std::unique_ptr<EvaluatorHub> hub;
    std::unique_ptr<EvaluatorPage> evaluator;
    std::unique_ptr<LoginThrottle> adminThrottle;
    // The manager's pages: other pages under /admin/ add their routes to it (see ManagerPages.h).
    std::unique_ptr<ManagerPages> admin;
    std::unique_ptr<DirectoryPages> directory;
    std::unique_ptr<LiveBoard> board;
    std::unique_ptr<Reports> reports;
    std::unique_ptr<ReportPages> reportPages;

    // The store's listener calls into the hub: it stops before the hub goes.
    ~Parts()
    {
        if (store)
            store->subscribe({}, {});
    }
};

SiteServer::SiteServer(SiteOptions options) : m_options(std::move(options)) {}

SiteServer::~SiteServer() = default;

int SiteServer::run()
{
    xmlInitParser();
    m_parts = std::make_unique<Parts>();
    Parts& p = *m_parts;
    try {
        p.store = openStore({m_options.dataDir, m_options.databaseUrl, true, m_options.timeZone});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-site: %s\n", e.what());
        return 1;
    }
    p.recorder = std::make_unique<Recorder>(m_options.record);
    // On PostgreSQL the balancer spreads the attempts over the instances: the failures are counted
    // in the database, where every instance sees them.
    Store* sharedCounts = m_options.databaseUrl.empty() ? nullptr : p.store.get();
    p.throttle = std::make_unique<LoginThrottle>(LoginThrottle::Settings{m_options.loginWindowSeconds * 1000,
                                                                         m_options.loginFailuresPerLogin,
                                                                         m_options.loginFailuresPerAddress},
                                                 sharedCounts, "staff");
    p.login = std::make_unique<StaffLogin>(*p.store, *p.throttle);
    p.calls = std::make_unique<CallLog>(*p.store);
    p.staff = std::make_unique<StaffService>(*p.store, *p.login, *p.recorder, p.clock);
    p.devices = std::make_unique<DeviceService>(
        *p.store, *p.login, *p.recorder, p.clock, *p.calls,
        DeviceService::Settings{m_options.openDevices, m_options.sessionIdleSeconds * 1000, m_options.ratingGraceMs});
    p.speech = std::make_unique<SpeechCache>();
    const std::chrono::milliseconds heartbeat(m_options.pageHeartbeatMs);
    p.hub = std::make_unique<EvaluatorHub>(*p.store, *p.devices, *p.speech, p.clock, kWebVersion, heartbeat);
    p.evaluator = std::make_unique<EvaluatorPage>(*p.store, *p.speech, p.clock);
    // On PostgreSQL other instances may serve the same site: the pages' presence goes into the
    // database, and each instance hears the others' device changes for the pages it holds.
    std::string instance;
    if (!m_options.databaseUrl.empty()) {
        instance = Pairing::newToken().substr(0, 16);
        p.hub->shareAs(instance);
        EvaluatorHub& hub = *p.hub;
        try {
            p.store->subscribe([&hub](const std::string& event) { hub.heard(event); }, [&hub] { hub.resync(); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vantrel-site: %s\n", e.what());
            return 1;
        }
    }
    // Its own throttle: a manager's name and a staff login never count against each other.
    p.adminThrottle = std::make_unique<LoginThrottle>(LoginThrottle::Settings{m_options.loginWindowSeconds * 1000,
                                                                              m_options.loginFailuresPerLogin,
                                                                              m_options.loginFailuresPerAddress},
                                                      sharedCounts, "admin");
    p.admin = std::make_unique<ManagerPages>(*p.store, *p.adminThrottle, p.clock,
                                             ManagerPages::Settings{m_options.adminIdleMinutes * 60 * 1000});
    // The board passes every device change on to the evaluator pages and shows it itself.
    p.board = std::make_unique<LiveBoard>(*p.store, *p.admin, *p.hub);
    p.devices->setPages(p.board.get());
    // The navigation bar lists the pages in this order: the reports before the directory.
    p.reports = std::make_unique<Reports>(*p.store, LocalCalendar::load(m_options.timeZone));
    p.reportPages = std::make_unique<ReportPages>(*p.reports, *p.store, p.clock, m_options.chartJs);
    p.reportPages->addTo(*p.admin);
    p.directory = std::make_unique<DirectoryPages>(*p.store, *p.admin, *p.hub, p.clock);
    for (const std::string& spec : m_options.faults) {
        const std::string error = p.devices->addFault(JsonInput::parseObject(spec));
        if (!error.empty()) {
            std::fprintf(stderr, "vantrel-site: bad --fault %s: %s\n", spec.c_str(), error.c_str());
            return 2;
        }
    }

    const bool hooks = m_options.testHooks;
    HttpRoutes routes;
    const size_t methodAt = std::string(DeviceProtocol::kPathPrefix).size();
    routes.add(HttpRoutes::startingWith(DeviceProtocol::kPathPrefix), {"POST"},
               [&p, methodAt](const HttpRequest& request) {
                   return p.devices->handle(request, request.path.substr(methodAt));
               });
    routes.add(StaffService::isServicePath, {"GET", "HEAD"},
               [&p](const HttpRequest& request) { return p.staff->serveDescription(request); });
    routes.add(StaffService::isServicePath, {"POST"},
               [&p](const HttpRequest& request) { return p.staff->serveCall(request); });
    routes.add(HttpRoutes::startingWith(StaffService::kPhotoPrefix), {},
               [&p](const HttpRequest& request) { return p.staff->servePhoto(request); });
    routes.add(HttpRoutes::under(EvaluatorPage::kPrefix), {},
               [&p](const HttpRequest& request) { return p.evaluator->handle(request); });
    routes.add(HttpRoutes::under(ManagerPages::kPrefix), {},
               [&p](const HttpRequest& request) { return p.admin->handle(request); });
    // The balancer sends calls only to instances that can reach the database.
    routes.add(HttpRoutes::exactly("/healthz"), {}, [&p](const HttpRequest&) {
        return p.store->reachable() ? HttpReply::text(200, "ok") : HttpReply::text(503, "database out of reach");
    });
    if (hooks)
        routes.add(HttpRoutes::startingWith("/test/"), {}, [&p](const HttpRequest& request) -> HttpReply {
            // Only for tests on this machine: never from the network, never through a proxy.
            if (!request.direct || !isLoopback(request.peer))
                return jsonReply({{"error", "only from loopback"}}, 403);
            if (request.path == "/test/admin-routes") {
                // What the manager's pages serve behind the login, so that a test walks every route.
                json routes = json::array();
                for (const ManagerPages::RouteInfo& route : p.admin->routes())
                    routes.push_back({{"method", route.method},
                                      {"path", route.path},
                                      {"role", adminRoleName(route.minRole)},
                                      {"api", route.api},
                                      {"everyBranch", route.everyBranch}});
                return jsonReply({{"routes", routes}, {"webSocket", ManagerPages::kWebSocketPath}});
            }
            if (request.path == "/test/state") {
                json state = p.devices->stateJson();
                state["pages"] = p.hub->stateJson();
                return jsonReply(state);
            }
            const json body = request.body.empty() ? json::object() : JsonInput::parseObject(request.body);
            if (!body.is_object())
                return jsonReply({{"error", "body must be a JSON object"}}, 400);
            auto outcome = [](const std::string& error) {
                return error.empty() ? jsonReply({{"ok", true}}) : jsonReply({{"error", error}}, 400);
            };
            if (request.path == "/test/fault") {
                if (body.value("clear", false)) {
                    p.devices->clearFaults(body.value("method", std::string()));
                    return outcome("");
                }
                return outcome(p.devices->addFault(body));
            }
            if (request.path == "/test/rate") {
                const auto dev = JsonInput::int32Member(body, "dev");
                if (!dev)
                    return outcome("dev must be an integer");
                int rating = 0;
                if (const auto value = JsonInput::int32Member(body, "rating"))
                    rating = *value;
                else if (body.contains("rating") && body["rating"].is_string())
                    for (int r = 1; r <= 4; ++r)
                        if (body["rating"].get<std::string>() == DeviceService::ratingName(r))
                            rating = r;
                const std::string id =
                    body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
                const int64_t prompt =
                    body.contains("prompt") && body["prompt"].is_number_integer() ? body["prompt"].get<int64_t>() : 0;
                const DeviceService::RateResult result = p.devices->rate(*dev, rating, id, prompt);
                if (!result.error.empty())
                    return outcome(result.error);
                return jsonReply({{"ok", true}, {"duplicate", result.duplicate}, {"late", result.late}});
            }
            if (request.path == "/test/attach" || request.path == "/test/detach") {
                // A stand-in for a connected page, for tests that drive a device without a browser.
                const bool on = request.path == "/test/attach";
                if (body.value("all", false)) {
                    p.hub->attachAll(on);
                    return outcome("");
                }
                const auto dev = JsonInput::int32Member(body, "dev");
                if (!dev)
                    return outcome("dev must be an integer, or all true");
                on ? p.hub->attach(*dev) : p.hub->detach(*dev);
                return outcome("");
            }
            if (request.path == "/test/forget-sessions")
                return jsonReply({{"ok", true}, {"forgotten", p.store->forgetSessions()}});
            if (request.path == "/test/clock") {
                if (!body.contains("advance_ms") || !body["advance_ms"].is_number_integer())
                    return outcome("advance_ms must be an integer");
                p.clock.advance(body["advance_ms"].get<int64_t>());
                p.devices->sweep();
                return outcome("");
            }
            if (request.path == "/test/flush") {
                p.calls->flush();
                return outcome("");
            }
            return HttpReply::text(404, "Not Found");
        });
    const HttpServer::DeferredHandler handler = routes.handler();

    // Hashing and the database block: a pool no larger than the cores, apart from the I/O threads.
    // It outlives the io_context: handlers left in the context at the end hold sessions whose
    // strands belong to the pool.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    net::thread_pool workers(cores);
    net::io_context io;
    WebSocketLimits pageLimits;
    pageLimits.idleTimeout = heartbeat * EvaluatorHub::kHeartbeatsMissed;
    std::string error;

    // The pages' TLS listener comes first: the plain port's redirect names its port.
    std::optional<HttpServer> secure;
    if (!m_options.adminBind.empty()) {
        const auto context = TlsContext::load(m_options.tlsCert, m_options.tlsKey, error);
        if (!context) {
            std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
            return 1;
        }
        secure.emplace(io, workers, SiteRoutes::tlsOnly(handler), HttpLimits{});
        secure->setTls(context);
        secure->setTrustedProxies(m_options.trustedProxies);
        secure->addWebSocket(EvaluatorPage::kWebSocketPath, *p.hub, pageLimits);
        secure->addWebSocket(ManagerPages::kWebSocketPath, *p.board);
        if (!secure->listen(m_options.adminBind, m_options.adminPort, error)) {
            std::fprintf(stderr, "vantrel-site: cannot listen on %s:%d: %s\n", m_options.adminBind.c_str(),
                         m_options.adminPort, error.c_str());
            return 1;
        }
    }

    HttpServer server(io, workers, secure ? SiteRoutes::redirectingAdmin(handler, secure->port()) : handler,
                      HttpLimits{});
    server.setTrustedProxies(m_options.trustedProxies);
    // A device call is two or three short statements against SQLite, answered from its page cache;
    // the staff member's Login hashes a password and goes to the pool. A PostgreSQL server is a
    // network away: there every call goes to the pool. The device protocol is the plain port's.
    if (m_options.databaseUrl.empty()) {
        server.setAnsweredInline([](const HttpRequest& request) {
            const std::string prefix = DeviceProtocol::kPathPrefix;
            return request.path.rfind(prefix, 0) == 0 && request.path != prefix + "Login";
        });
    }
    server.addWebSocket(EvaluatorPage::kWebSocketPath, *p.hub, pageLimits);
    // The manager's pages, their live board among them, are on one listener only.
    if (!secure)
        server.addWebSocket(ManagerPages::kWebSocketPath, *p.board);
    if (!server.listen(m_options.bind, m_options.port, error)) {
        std::fprintf(stderr, "vantrel-site: cannot listen on %s:%d: %s\n", m_options.bind.c_str(), m_options.port,
                     error.c_str());
        return 1;
    }

    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        SiteLog::info("stopping");
        server.stop();
        if (secure)
            secure->stop();
        io.stop();
    });

    // Prompts end on time, idle sessions go, old call events are purged.
    std::atomic<bool> sweeping{false};
    int64_t lastPurge = 0;
    net::steady_timer sweepTimer(io);
    std::function<void()> scheduleSweep = [&] {
        sweepTimer.expires_after(std::chrono::seconds(1));
        sweepTimer.async_wait([&](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (!sweeping.exchange(true)) {
                net::post(workers, [&] {
                    try {
                        p.devices->sweep();
                        p.hub->tick();
                        p.admin->sweep();
                        p.board->tick();
                        const int64_t now = p.clock.nowMs();
                        if (m_options.retentionDays > 0 && now - lastPurge > 3600 * 1000) {
                            lastPurge = now;
                            const int64_t purged =
                                p.store->purgeCallEvents(now - int64_t(m_options.retentionDays) * 86400 * 1000);
                            if (purged > 0)
                                SiteLog::info("call_events_purged", {{"count", purged}});
                        }
                    } catch (const std::exception& e) {
                        SiteLog::error("sweep_failed", {{"error", e.what()}});
                    }
                    sweeping = false;
                });
            }
            scheduleSweep();
        });
    };
    scheduleSweep();

    const std::string tlsAt = secure ? m_options.adminBind + ":" + std::to_string(secure->port()) : "";
    SiteLog::info("listening", {{"bind", m_options.bind},
                                {"port", server.port()},
                                {"tls", tlsAt},
                                {"data", m_options.databaseUrl.empty() ? m_options.dataDir : "(database URL)"},
                                {"testHooks", hooks},
                                {"instance", instance}});
    std::printf("vantrel-site: ready on %s:%d%s\n", m_options.bind.c_str(), server.port(),
                secure ? ("; https on " + tlsAt).c_str() : "");
    std::fflush(stdout);

    std::vector<std::thread> ioThreads;
    for (int i = 1; i < m_options.threads; ++i)
        ioThreads.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& t : ioThreads)
        t.join();
    workers.join();
    p.calls->flush();
    p.hub->leave();
    return 0;
}
