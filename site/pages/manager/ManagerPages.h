#pragma once

#include "common/LocalCalendar.h"
#include "net/HttpMessage.h"
#include "store/Store.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class Clock;
class LoginThrottle;

// The account a request of the manager's pages was made by, as its handler sees it.
struct ManagerUser
{
    std::string name;
    AdminRole role = AdminRole::Viewer;
    std::string csrfToken;                  // the session's, for a page that hands it to its script
    std::vector<std::string> branches = {}; // the account's; empty: every branch

    bool everyBranch() const { return branches.empty(); }
    // Whether the account may see and change what belongs to that branch.
    bool reaches(const std::string& branch) const;
    // "0001、0002" for the pages' texts; "全部机构" for an account of every branch.
    std::string branchesText() const;
};

// Everything under /admin/: the login, the sessions, the routes of the manager's pages and
// their files (site/web/admin/), the audit log.
//
// Adding a page or an API to the manager's pages:
//
//     manager.addRoute("GET", "/admin/api/reports/daily", AdminRole::Viewer,
//                    [&](const HttpRequest& request, const ManagerUser& user) { return jsonReply(...); });
//     manager.addPage("/admin/reports", AdminRole::Viewer, "/admin/reports.html", "报表");
//
// - A path under /admin/api/ is an API: without a valid session it answers 401 with
//   {"error": "..."}; any other path is a page and sends the browser to the login page instead.
//   A path ending in "/*" takes every path below it (the handler reads request.path).
// - A viewer asking for an admin route gets 403. Viewers see the board and the reports only, so
//   anything that changes the site needs AdminRole::Admin.
// - An account may be limited to some branches: every handler that lists, shows or changes staff,
//   devices or numbers keeps to user.reaches(...) and answers 403 with a Chinese text for anything
//   of another branch. A route that cannot be cut down by branch (the audit log) is added with
//   everyBranch, and answers 403 to a limited account before its handler runs.
// - Every method but GET and HEAD must carry the session's CSRF token in the X-CSRF-Token header
//   (the pages' admin.js sends it); the service refuses it with 403 before the handler runs.
// - A handler that changes anything calls audit(user, request, "what", "detail") for it.
// - addPage serves an embedded file of site/web/admin/ (listed in site/CMakeLists.txt); a label
//   puts it into the pages' navigation bar for the accounts that may open it. Style sheets and
//   scripts of site/web/admin/ are served to anyone: they hold no data.
// Routes are added before the server starts and never removed.
class ManagerPages
{
public:
    using Handler = std::function<HttpReply(const HttpRequest&, const ManagerUser&)>;
    // A route without a session: it answers for its own caller (the wall boards' tokens).
    using OpenHandler = std::function<HttpReply(const HttpRequest&)>;

    struct Settings
    {
        int64_t idleMs = 30 * 60 * 1000; // a session unused this long is over
        // What the pages' times are shown in: the site's zone, not the browser's.
        LocalCalendar calendar = LocalCalendar::utc();
    };

    struct RouteInfo
    {
        std::string method;
        std::string path;
        AdminRole minRole = AdminRole::Viewer;
        bool api = false;
        bool everyBranch = false; // only for an account of every branch
    };

    static constexpr const char* kPrefix = "/admin";
    static constexpr const char* kApiPrefix = "/admin/api/";
    static constexpr const char* kLoginPath = "/admin/login";
    static constexpr const char* kLoginApiPath = "/admin/api/login";
    static constexpr const char* kWebSocketPath = "/admin/ws";
    static constexpr const char* kCookieName = "vantrel_admin";
    static constexpr const char* kCsrfHeader = "x-csrf-token";
    static constexpr const char* kWrongLoginText = "用户名或密码错误";
    static constexpr const char* kEveryBranchText = "此功能仅限管理全部机构的账号";
    // A branch-limited account asking for another branch's staff, device or numbers.
    static constexpr const char* kOtherBranchText = "无权访问其他机构的数据";

    ManagerPages(Store& store, LoginThrottle& throttle, Clock& clock, Settings settings);

    void addRoute(std::string method, std::string path, AdminRole minRole, Handler handler, bool everyBranch = false);
    // A GET route of that exact path that needs no session; the handler checks its caller itself.
    void addOpenRoute(std::string path, OpenHandler handler);
    void addPage(std::string path, AdminRole minRole, std::string file, std::string navLabel = {},
                 bool everyBranch = false);
    // Every route, in the order added (the login page and API, which need no session, are not
    // among them).
    std::vector<RouteInfo> routes() const;

    static bool isPath(const std::string& path);
    const LocalCalendar& calendar() const { return m_settings.calendar; }
    // The headers every page and API answer carries: the site's own files and data only, never
    // framed, never cached.
    static void secure(HttpReply& reply);
    // An embedded file of site/web (404 when there is none).
    static HttpReply webFile(const std::string& path);
    // One parameter of a query, percent-decoded ('+' a space, as forms send it).
    static std::string queryParameter(const std::string& query, const std::string& key);
    // The login page, style sheets and scripts: served from memory, without the database.
    static bool isStaticFile(const HttpRequest& request);
    HttpReply handle(const HttpRequest& request);
    // What a request is answered while the database is away or too busy: the pages' own error
    // page, or for an API (the login's among them) its JSON error, which the page shows.
    static HttpReply unavailable(const HttpRequest& request);

    // The request's account when it carries a valid session (used by the board's WebSocket too).
    std::optional<AdminSession> authenticate(const HttpRequest& request);
    // An entry of the audit log by the given account, with the request's address.
    void audit(const ManagerUser& who, const HttpRequest& request, const std::string& action,
               const std::string& detail = {});

    // Drops sessions that have been idle too long; the server's sweep calls it.
    void sweep();

    // Whether the request's Origin (when it names one) is the Host it was sent to: a page of
    // another site may not act with the manager's cookie.
    static bool sameOrigin(const HttpRequest& request);
    static std::string cookie(const HttpRequest& request, const std::string& name);

private:
    struct Route
    {
        RouteInfo info;
        Handler handler;
    };
    struct NavEntry
    {
        std::string path;
        std::string label;
        AdminRole minRole;
        bool everyBranch;
    };

    const Route* findRoute(const std::string& method, const std::string& path, bool& pathKnown) const;
    HttpReply login(const HttpRequest& request);
    HttpReply logout(const HttpRequest& request, const ManagerUser& user);
    HttpReply me(const HttpRequest& request, const ManagerUser& user);
    HttpReply auditPage(const HttpRequest& request, const ManagerUser& user);

    Store& m_store;
    LoginThrottle& m_throttle;
    Clock& m_clock;
    Settings m_settings;
    std::vector<Route> m_routes;
    std::map<std::string, OpenHandler> m_openRoutes;
    std::vector<NavEntry> m_nav;
    std::atomic<int64_t> m_lastSweep{0};
};
