#include "server/SiteServer.h"

#include "common/Clock.h"
#include "common/JsonInput.h"
#include "common/Log.h"
#include "common/Recorder.h"
#include "device/CallLog.h"
#include "device/CallRetention.h"
#include "device/DeviceService.h"
#include "device/WatchedPages.h"
#include "net/Bulkhead.h"
#include "net/HttpRoutes.h"
#include "net/HttpServer.h"
#include "net/JsonReply.h"
#include "net/TlsCertificate.h"
#include "net/TlsContext.h"
#include "pages/WebFiles.h"
#include "pages/evaluator/EvaluatorHub.h"
#include "pages/evaluator/EvaluatorPage.h"
#include "pages/evaluator/SpeechCache.h"
#include "pages/manager/DirectoryPages.h"
#include "pages/manager/LiveBoard.h"
#include "pages/manager/LobbyPage.h"
#include "pages/manager/ManagerPages.h"
#include "pages/manager/ReportPages.h"
#include "pages/manager/WallBoard.h"
#include "pairing/Pairing.h"
#include "protocol/DeviceProtocol.h"
#include "reports/Reports.h"
#include "server/DataFolderLock.h"
#include "server/HealthProbe.h"
#include "server/SiteMetrics.h"
#include "server/SiteRoutes.h"
#include "server/Sweeper.h"
#include "staff/LoginThrottle.h"
#include "staff/PasswordHash.h"
#include "staff/StaffLogin.h"
#include "staff/StaffService.h"
#include "store/Store.h"
#include "testhooks/TestHooks.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <libxml/parser.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace net = boost::asio;

namespace {

// Descriptors kept for everything but the clients' connections: the database and its log, the
// PostgreSQL connections, the listeners, the record, the log.
constexpr int64_t kReservedFiles = 128;

// The most connections that the process's open-file limit leaves room for, after raising the
// limit as far as it may go.
int64_t connectionsTheFilesAllow()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 1024 - kReservedFiles;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    if (files.rlim_cur == RLIM_INFINITY)
        return INT64_MAX;
    return std::max<int64_t>(16, int64_t(files.rlim_cur) - kReservedFiles);
}

} // namespace

// Each kind of work that may block waits in a queue of its own, named as the log and the metrics
// name it: a database that stops answering fills "database", a flood of logins "hashing", and
// neither keeps a page's heartbeat, a file or the health check waiting. They end in the reverse of
// their order here (all() too): the pages' calls hand work on to the database, which ends last.
struct SiteServer::Queues
{
    Bulkhead database;
    Bulkhead hashing;
    Bulkhead soap;
    Bulkhead photos;
    Bulkhead other;
    // The live board's WebSockets: each manager's page is authenticated against the database.
    Bulkhead board;
    // The WebSockets' calls, one strand per page on these threads; what goes to the database is
    // handed on to "database" (EvaluatorHub::setStoreWork).
    Bulkhead pages;

    explicit Queues(unsigned cores)
        : database("database", cores, 256), hashing("hashing", std::max(1u, cores / 2), 64), soap("soap", 2, 64),
          photos("photos", 2, 64), other("other", 2, 64), board("board", 2, 0),
          pages("pages", std::max(2u, cores / 2), 0)
    {
    }
    std::vector<Bulkhead*> all() { return {&pages, &board, &other, &photos, &soap, &hashing, &database}; }
};

// The routes as the figures name them: a few, so that each has its own counts and histogram.
struct SiteServer::RouteNames
{
    RequestMetrics::Route& device;
    RequestMetrics::Route& deviceLogin;
    RequestMetrics::Route& staffService;
    RequestMetrics::Route& photos;
    RequestMetrics::Route& evaluator;
    RequestMetrics::Route& admin;
    RequestMetrics::Route& adminLogin;
    RequestMetrics::Route& health;
    RequestMetrics::Route& metrics;
    RequestMetrics::Route& other;

    explicit RouteNames(RequestMetrics& m)
        : device(m.route("device")), deviceLogin(m.route("device_login")), staffService(m.route("staff_service")),
          photos(m.route("photos")), evaluator(m.route("evaluator")), admin(m.route("admin")),
          adminLogin(m.route("admin_login")), health(m.route("health")), metrics(m.route("metrics")),
          other(m.route("other"))
    {
    }
};

struct SiteServer::Parts
{
    Clock clock;
    std::unique_ptr<Store> store;
    DataFolderLock folderLock; // SQLite: the data folder is this server's
    std::string instance;      // empty: the site's only instance
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<LoginThrottle> staffThrottle;
    std::unique_ptr<LoginThrottle> pairingThrottle;
    std::unique_ptr<StaffLogin> login;
    std::unique_ptr<CallLog> calls;
    std::unique_ptr<CallRetention> retention;
    std::unique_ptr<StaffService> staff;
    std::unique_ptr<DeviceService> devices;
    std::unique_ptr<SpeechCache> speech;
    std::unique_ptr<EvaluatorHub> hub;
    std::unique_ptr<EvaluatorPage> evaluator;
    std::unique_ptr<LoginThrottle> managerThrottle;
    // The manager's pages: other pages under /admin/ add their routes to it (see ManagerPages.h).
    std::unique_ptr<ManagerPages> manager;
    std::unique_ptr<TestHooks> hooks; // only with --test-hooks
    std::unique_ptr<WatchedPages> watched;
    std::unique_ptr<Reports> reports;
    std::unique_ptr<LiveBoard> board;
    std::unique_ptr<WallBoard> wall;
    std::unique_ptr<LobbyPage> lobby;
    std::unique_ptr<ReportPages> reportPages;
    std::unique_ptr<DirectoryPages> directory;
    std::optional<TlsCertificate> caCertificate; // only with --tls-ca
    std::unique_ptr<HealthProbe> health;
    std::unique_ptr<SiteMetrics> metrics;
    HttpRoutes routes;

    // The store's listener calls into the hub: it stops before the hub goes.
    ~Parts()
    {
        if (store)
            store->subscribe({}, {});
    }
};

SiteServer::SiteServer(SiteOptions options) : m_options(std::move(options)) {}

SiteServer::~SiteServer() = default;

int SiteServer::makeParts(net::io_context& io)
{
    Parts& p = *m_parts;
    if (!m_options.tlsCa.empty()) {
        std::string error;
        p.caCertificate = TlsCertificate::load(m_options.tlsCa, error);
        if (!p.caCertificate) {
            std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
            return 1;
        }
    }
    if (m_options.ratingScale != 0 && !RatingScale::withLevels(m_options.ratingScale)) {
        std::fprintf(stderr, "vantrel-site: rating-scale must be %s\n", RatingScale::sizesText().c_str());
        return 1;
    }
    try {
        p.store =
            openStore({m_options.dataDir, m_options.databaseUrl, true, m_options.timeZone, {}, m_options.ratingScale});
        if (m_options.databaseUrl.empty()) {
            if (const std::string error = p.folderLock.take(m_options.dataDir); !error.empty())
                throw StoreError(error);
            p.store->checkIntegrity();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-site: %s\n", e.what());
        return 1;
    }
    p.recorder = std::make_unique<Recorder>(m_options.record);
    // On PostgreSQL the balancer spreads the attempts over the instances: the failures are counted
    // in the database, where every instance sees them.
    Store* sharedCounts = m_options.databaseUrl.empty() ? nullptr : p.store.get();
    const LoginThrottle::Settings throttling{m_options.loginWindowSeconds * 1000, m_options.loginFailuresPerLogin};
    p.staffThrottle = std::make_unique<LoginThrottle>(throttling, sharedCounts, "staff");
    p.login = std::make_unique<StaffLogin>(*p.store, *p.staffThrottle);
    p.calls = std::make_unique<CallLog>(*p.store);
    p.retention = std::make_unique<CallRetention>(*p.store, p.clock, m_options.retentionDays);
    p.staff = std::make_unique<StaffService>(*p.store, *p.login, *p.recorder, p.clock);
    p.devices = std::make_unique<DeviceService>(
        *p.store, *p.login, *p.recorder, p.clock, *p.calls,
        DeviceService::Settings{m_options.openDevices, m_options.requireDeviceKeys, m_options.sessionIdleSeconds * 1000,
                                m_options.ratingGraceMs});
    p.speech = std::make_unique<SpeechCache>();
    p.hub =
        std::make_unique<EvaluatorHub>(*p.store, *p.devices, *p.speech, p.clock, kWebVersion,
                                       std::chrono::milliseconds(m_options.pageHeartbeatMs), m_options.pagesPerToken);
    p.pairingThrottle = std::make_unique<LoginThrottle>(throttling, sharedCounts, "pairing");
    p.evaluator = std::make_unique<EvaluatorPage>(*p.store, *p.speech, p.clock, *p.pairingThrottle);
    p.hub->allowPlainPages(m_options.allowPlainPages);
    p.evaluator->allowPlainPages(m_options.allowPlainPages);
    // On PostgreSQL other instances may serve the same site: the pages' presence goes into the
    // database, and each instance hears the others' device changes for the pages it holds.
    if (!m_options.databaseUrl.empty()) {
        p.instance = Pairing::newToken().substr(0, 16);
        p.hub->shareAs(p.instance);
        EvaluatorHub& hub = *p.hub;
        try {
            p.store->subscribe([&hub](const std::string& event) { hub.heard(event); }, [&hub] { hub.resync(); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vantrel-site: %s\n", e.what());
            return 1;
        }
    }
    // Its own throttle: a manager's name and a staff login never count against each other.
    p.managerThrottle = std::make_unique<LoginThrottle>(throttling, sharedCounts, "admin");
    const LocalCalendar calendar = LocalCalendar::load(m_options.timeZone);
    p.manager =
        std::make_unique<ManagerPages>(*p.store, *p.managerThrottle, p.clock,
                                       ManagerPages::Settings{m_options.adminIdleMinutes * 60 * 1000, calendar});
    if (m_options.testHooks) {
        p.hooks = std::make_unique<TestHooks>(
            TestHooks::Parts{*p.store, p.clock, *p.devices, *p.calls, *p.hub, *p.manager, io});
        for (const std::string& spec : m_options.faults) {
            const std::string error = p.hooks->faults().add(JsonInput::parseObject(spec));
            if (!error.empty()) {
                std::fprintf(stderr, "vantrel-site: bad --fault %s: %s\n", spec.c_str(), error.c_str());
                return 2;
            }
        }
    }
    // Whether a device has a page connected: the hub knows, or the hooks' stand-ins for it.
    DevicePages& pages = p.hooks ? p.hooks->pages() : static_cast<DevicePages&>(*p.hub);
    // Every device change goes to the evaluator pages, and the live board watches them.
    p.watched = std::make_unique<WatchedPages>(pages);
    p.devices->setPages(p.watched.get());
    p.reports = std::make_unique<Reports>(*p.store, calendar);
    p.board = std::make_unique<LiveBoard>(*p.store, *p.manager, pages, p.clock, *p.reports);
    p.watched->add(*p.board);
    p.wall = std::make_unique<WallBoard>(*p.store, *p.manager, *p.board);
    p.lobby = std::make_unique<LobbyPage>(*p.store, *p.reports, p.clock);
    // The navigation bar lists the pages in this order: the reports before the directory.
    p.reportPages = std::make_unique<ReportPages>(*p.reports, *p.store, p.clock, m_options.chartJs);
    p.reportPages->addTo(*p.manager);
    p.directory = std::make_unique<DirectoryPages>(*p.store, *p.manager, *p.hub, pages, *p.devices, p.clock,
                                                   m_options.minStaffPasswordLength);
    p.health =
        std::make_unique<HealthProbe>(*p.store, p.instance.empty() ? "site" : p.instance, HealthProbe::Settings{});
    std::string error;
    p.metrics = std::make_unique<SiteMetrics>(m_options.metricsAllow, error);
    if (!error.empty()) {
        std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
        return 2;
    }
    return 0;
}

HttpLane SiteServer::laneOf(const HttpRequest& request) const
{
    Parts& p = *m_parts;
    Queues& q = *m_queues;
    RouteNames& names = *m_routeNames;
    const std::string& path = request.path;
    HttpLane lane;
    if (path.rfind(DeviceProtocol::kPathPrefix, 0) == 0) {
        const bool login = path == std::string(DeviceProtocol::kPathPrefix) + "Login";
        lane.queue = login ? &q.hashing : &q.database;
        lane.route = login ? &names.deviceLogin : &names.device;
        lane.deadline = std::chrono::milliseconds(m_options.callDeadlineMs);
        lane.unavailable = [&p](const HttpRequest& r) {
            p.devices->metrics().called(r.path.substr(std::strlen(DeviceProtocol::kPathPrefix)), DeviceMetrics::kBusy);
            return DeviceService::busyReply();
        };
    } else if (StaffService::isServicePath(path)) {
        // The description is text made in memory; a call is parsed, and hashes a password.
        lane.answeredInline = request.method != "POST";
        lane.queue = &q.soap;
        lane.route = &names.staffService;
        lane.bodyBytes = StaffService::kMaxCallBytes;
        lane.unavailable = StaffService::unavailable;
    } else if (path.rfind(StaffService::kPhotoPrefix, 0) == 0) {
        lane.queue = &q.photos;
        lane.route = &names.photos;
        lane.deadline = kPhotoDeadline;
        lane.unavailable = [&p](const HttpRequest& r) { return p.staff->servePhotoFromCache(r); };
    } else if (EvaluatorPage::isPath(path)) {
        lane.answeredInline = !EvaluatorPage::needsStore(request);
        lane.queue = &q.database;
        lane.route = &names.evaluator;
        lane.unavailable = [](const HttpRequest&) { return jsonReply({{"error", "服务暂时不可用，请稍后再试"}}, 503); };
    } else if (ManagerPages::isPath(path)) {
        lane.answeredInline = ManagerPages::isStaticFile(request);
        const bool login = path == ManagerPages::kLoginApiPath;
        lane.queue = login ? &q.hashing : &q.database;
        lane.route = login ? &names.adminLogin : &names.admin;
        lane.unavailable = ManagerPages::unavailable;
    } else if (LobbyPage::isPath(path)) {
        lane.queue = &q.database;
        lane.unavailable = ManagerPages::unavailable;
    } else if (path == kHealthPath || path == kLivePath || path == "/") {
        lane.answeredInline = true;
        lane.route = &names.health;
    } else if (path == SiteMetrics::kPath) {
        // Atomic counters read and written out: quick, and never behind a queue that is full.
        lane.answeredInline = true;
        lane.route = &names.metrics;
    } else {
        lane.queue = &q.other;
        lane.route = &names.other;
    }
    return lane;
}

void SiteServer::addRoutes()
{
    Parts& p = *m_parts;
    HttpRoutes& routes = p.routes;
    const auto methodOf = [](const HttpRequest& request) {
        return request.path.substr(std::strlen(DeviceProtocol::kPathPrefix));
    };
    const auto deviceProtocol = HttpRoutes::startingWith(DeviceProtocol::kPathPrefix);
    if (p.hooks)
        routes.add(deviceProtocol, {"POST"}, [&p, methodOf](const HttpRequest& request, HttpAnswer answer) {
            p.hooks->faults().answer(request, methodOf(request), std::move(answer));
        });
    else
        routes.add(deviceProtocol, {"POST"}, [&p, methodOf](const HttpRequest& request) {
            return p.devices->handle(request, methodOf(request));
        });
    routes.add(StaffService::isServicePath, {"GET", "HEAD"},
               [&p](const HttpRequest& request) { return p.staff->serveDescription(request); });
    routes.add(StaffService::isServicePath, {"POST"},
               [&p](const HttpRequest& request) { return p.staff->serveCall(request); });
    routes.add(HttpRoutes::startingWith(StaffService::kPhotoPrefix), {},
               [&p](const HttpRequest& request) { return p.staff->servePhoto(request); });
    if (p.caCertificate) {
        routes.add(HttpRoutes::exactly(SiteRoutes::kCaCertificatePath), {"GET", "HEAD"},
                   [pem = p.caCertificate->pem()](const HttpRequest&) { return SiteRoutes::caCertificate(pem); });
    }
    routes.add(HttpRoutes::under(EvaluatorPage::kPrefix), {},
               [&p](const HttpRequest& request) { return p.evaluator->handle(request); });
    routes.add(HttpRoutes::under(ManagerPages::kPrefix), {},
               [&p](const HttpRequest& request) { return p.manager->handle(request); });
    routes.add(HttpRoutes::under(LobbyPage::kPrefix), {},
               [&p](const HttpRequest& request) { return p.lobby->handle(request); });
    // Someone who types in only the site's address is sent to the manager's pages.
    routes.add(HttpRoutes::exactly("/"), {"GET", "HEAD"}, [](const HttpRequest&) {
        HttpReply reply = HttpReply::text(302, "Found");
        reply.headers.emplace_back("Location", std::string(ManagerPages::kPrefix) + "/");
        return reply;
    });
    // For monitoring: whether the database can be written, as the probe last found it.
    routes.add(HttpRoutes::exactly(kHealthPath), {}, [&p](const HttpRequest&) {
        return p.health->fit() ? HttpReply::text(200, "ok") : HttpReply::text(503, "database cannot be written");
    });
    // For the balancer's routing: the process serves. While the database is away every instance
    // answers the devices "busy" rather than leaving the balancer with no instance at all.
    routes.add(HttpRoutes::exactly(kLivePath), {}, [](const HttpRequest&) { return HttpReply::text(200, "live"); });
    routes.add(HttpRoutes::exactly(SiteMetrics::kPath), {"GET", "HEAD"},
               [&p](const HttpRequest& request) { return p.metrics->answer(request); });
    if (p.hooks)
        p.hooks->addTo(routes);
}

int SiteServer::run()
{
    xmlInitParser();
    m_parts = std::make_unique<Parts>();
    Parts& p = *m_parts;
    // Hashing and the database block: a pool no larger than the cores, apart from the I/O threads.
    // It outlives the io_context: handlers left in the context at the end hold sessions whose
    // strands belong to the pool. Both end before the parts: the sessions they hold call into them.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    // The sweep's own threads: a round that waits for the database waits there alone.
    net::thread_pool workers(2);
    Queues queues(cores);
    m_queues = &queues;
    net::io_context io;
    if (const int failed = makeParts(io))
        return failed;
    addRoutes();
    RouteNames routeNames(p.metrics->requests());
    m_routeNames = &routeNames;
    {
        SiteMetrics::Sources sources;
        sources.devices = [&p](MetricsText& out) { p.devices->metrics().write(out); };
        sources.pagesOpen = [&p] { return p.hub->pageCount().open; };
        sources.pagesPaired = [&p] { return p.hub->pageCount().paired; };
        sources.boards = [&p] { return p.board->watchers(); };
        sources.databaseWritable = [&p] { return p.health->fit(); };
        for (const Bulkhead* queue : queues.all())
            sources.queues.push_back(queue);
        sources.instance = p.instance.empty() ? "site" : p.instance;
        sources.backend = m_options.databaseUrl.empty() ? "sqlite" : "postgres";
        p.metrics->setSources(std::move(sources));
    }
    p.hub->setStoreWork([&queues](std::function<void()> work) { return queues.database.post(std::move(work)); });
    PasswordHash::prepare();
    p.health->start();
    const auto lanes = [this](const HttpRequest& request) { return laneOf(request); };
    HttpLimits limits;
    const int64_t allowed = connectionsTheFilesAllow();
    limits.maxConnections = size_t(std::min(m_options.maxConnections, allowed));
    limits.connectionsPerAddress = size_t(m_options.connectionsPerAddress);
    if (m_options.maxConnections > allowed)
        SiteLog::warn("connections_capped", {{"maxConnections", limits.maxConnections},
                                             {"asked", m_options.maxConnections},
                                             {"reason", "the open-file limit"}});

    WebSocketLimits pageLimits;
    pageLimits.idleTimeout = std::chrono::milliseconds(m_options.pageHeartbeatMs) * EvaluatorHub::kHeartbeatsMissed;
    std::string error;

    // The pages' TLS listener comes first: the plain port's redirects name its port.
    std::optional<HttpServer> secure;
    if (!m_options.adminBind.empty()) {
        const auto context = TlsContext::load(m_options.tlsCert, m_options.tlsKey, error);
        if (!context) {
            std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
            return 1;
        }
        secure.emplace(io, queues.pages.pool(), SiteRoutes::tlsOnly(p.routes.handler()), limits);
        secure->setLanes(lanes);
        secure->setTls(context);
        secure->setTrustedProxies(m_options.trustedProxies);
        secure->addWebSocket(EvaluatorPage::kWebSocketPath, *p.hub, pageLimits);
        secure->addWebSocket(ManagerPages::kWebSocketPath, *p.board, {}, &queues.board.pool());
        if (!secure->listen(m_options.adminBind, m_options.adminPort, error)) {
            std::fprintf(stderr, "vantrel-site: cannot listen on %s:%d: %s\n", m_options.adminBind.c_str(),
                         m_options.adminPort, error.c_str());
            return 1;
        }
    }

    HttpServer server(io, queues.pages.pool(),
                      secure ? SiteRoutes::redirectingPages(p.routes.handler(), secure->port()) : p.routes.handler(),
                      limits);
    server.setTrustedProxies(m_options.trustedProxies);
    server.setLanes(lanes);
    server.addWebSocket(EvaluatorPage::kWebSocketPath, *p.hub, pageLimits);
    // The manager's pages, their live board among them, are on one listener only.
    if (!secure)
        server.addWebSocket(ManagerPages::kWebSocketPath, *p.board, {}, &queues.board.pool());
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

    Sweeper sweeper(io, workers,
                    {[&p] { p.devices->sweep(); }, [&p] { p.hub->tick(); }, [&p] { p.manager->sweep(); },
                     [&p] { p.board->tick(); }, [&p] { p.retention->sweep(); }});
    sweeper.start();

    const std::string tlsAt = secure ? m_options.adminBind + ":" + std::to_string(secure->port()) : "";
    SiteLog::info("listening", {{"bind", m_options.bind},
                                {"port", server.port()},
                                {"tls", tlsAt},
                                {"data", m_options.databaseUrl.empty() ? m_options.dataDir : "(database URL)"},
                                {"testHooks", m_options.testHooks},
                                {"instance", p.instance}});
    if (m_options.openDevices) {
        SiteLog::warn("open_devices", {{"detail", "any device address without a key is admitted, from any host"}});
        std::fprintf(stderr, "vantrel-site: warning: --open-devices admits any device address without a key, from "
                             "any host\n");
    }
    if (m_options.allowPlainPages)
        SiteLog::warn("plain_pages", {{"detail", "evaluator page tokens are taken over plain HTTP"}});
    SiteLog::info("limits", {{"maxConnections", limits.maxConnections},
                             {"connectionsPerAddress", limits.connectionsPerAddress},
                             {"callDeadlineMs", m_options.callDeadlineMs}});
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
    for (Bulkhead* queue : queues.all())
        queue->join();
    m_queues = nullptr;
    m_routeNames = nullptr;
    p.calls->flush();
    p.hub->leave();
    return 0;
}
