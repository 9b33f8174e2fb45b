#include "pages/manager/ManagerPages.h"

#include "common/Clock.h"
#include "common/JsonInput.h"
#include "common/Log.h"
#include "net/HttpRoutes.h"
#include "net/JsonReply.h"
#include "pages/WebFiles.h"
#include "pairing/Pairing.h"
#include "staff/LoginThrottle.h"
#include "staff/PasswordHash.h"
#include "staff/StaffLogin.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

using nlohmann::json;

namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxPasswordBytes = 1024;
// The audit log is paged by entry id, this many entries at a time.
constexpr int kAuditPage = 100;
constexpr int64_t kSweepEveryMs = 60 * 1000;

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isApiPath(const std::string& path)
{
    return path.rfind(ManagerPages::kApiPrefix, 0) == 0;
}

} // namespace

// No caching, no type sniffing, no framing, and a policy allowing only this origin (plus data:
// images). The whole manager site is served under these headers.
void ManagerPages::secure(HttpReply& reply)
{
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("X-Frame-Options", "DENY");
    reply.headers.emplace_back("Referrer-Policy", "same-origin");
    reply.headers.emplace_back("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data:; connect-src 'self'; "
                               "frame-ancestors 'none'; form-action 'self'; base-uri 'none'");
}

namespace {

HttpReply errorReply(unsigned status, const std::string& text)
{
    return jsonReply({{"error", text}}, status);
}

HttpReply redirect(const std::string& location)
{
    HttpReply reply = HttpReply::text(302, "Found");
    reply.headers.emplace_back("Location", location);
    return reply;
}

// The cookie is sent only under /admin/ and hidden from scripts. Max-Age=0 makes the browser drop
// it on logout, and Secure is added only when the request came over TLS, so plain HTTP setups can
// still log in.
std::string sessionCookie(const std::string& value, bool tls, bool expire)
{
    std::string cookie =
        std::string(ManagerPages::kCookieName) + "=" + value + "; Path=/admin/; HttpOnly; SameSite=Strict";
    if (expire)
        cookie += "; Max-Age=0";
    if (tls)
        cookie += "; Secure";
    return cookie;
}

// sodium_memcmp compares in time that does not depend on where the bytes differ. An empty value
// never matches, so a request without the header cannot pass.
bool equalSecret(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

json auditJson(const AuditEntry& e, const LocalCalendar& calendar)
{
    return {{"id", e.id},        {"at", e.at},           {"time", calendar.timeText(e.at)},
            {"who", e.who},      {"address", e.address}, {"action", e.action},
            {"detail", e.detail}};
}

} // namespace

// An account with no branches reaches every branch.
bool ManagerUser::reaches(const std::string& branch) const
{
    return branches.empty() || std::find(branches.begin(), branches.end(), branch) != branches.end();
}

// Example: branches {"B1", ""} give "B1、（无机构）"; the empty branch code is shown by its label.
std::string ManagerUser::branchesText() const
{
    if (branches.empty())
        return "全部机构";
    std::string text;
    for (const std::string& branch : branches)
        text += (text.empty() ? "" : "、") + (branch.empty() ? std::string("（无机构）") : branch);
    return text;
}

// The audit page is added last on purpose: addPage keeps it the last navigation entry whatever
// pages other services add afterwards.
ManagerPages::ManagerPages(Store& store, LoginThrottle& throttle, Clock& clock, Settings settings)
    : m_store(store), m_throttle(throttle), m_clock(clock), m_settings(settings)
{
    addPage("/admin/", AdminRole::Viewer, "/admin/index.html", "实时看板");
    addRoute("GET", "/admin/api/me", AdminRole::Viewer,
             [this](const HttpRequest& request, const ManagerUser& user) { return me(request, user); });
    addRoute("POST", "/admin/api/logout", AdminRole::Viewer,
             [this](const HttpRequest& request, const ManagerUser& user) { return logout(request, user); });
    // The log names changes of every branch, and cannot be cut down by one.
    addPage("/admin/audit", AdminRole::Admin, "/admin/audit.html", "审计日志", true);
    addRoute(
        "GET", "/admin/api/audit", AdminRole::Admin,
        [this](const HttpRequest& request, const ManagerUser& user) { return auditPage(request, user); }, true);
}

void ManagerPages::addRoute(std::string method, std::string path, AdminRole minRole, Handler handler, bool everyBranch)
{
    // Whether the path is an API path decides later whether errors come back as JSON or as text
    // and redirects.
    const bool api = isApiPath(path);
    m_routes.push_back({{std::move(method), std::move(path), minRole, api, everyBranch}, std::move(handler)});
}

void ManagerPages::addOpenRoute(std::string path, OpenHandler handler)
{
    m_openRoutes[std::move(path)] = std::move(handler);
}

// Takes the first '&'-separated item whose name is exactly key and that has an '='; the value is
// percent-decoded and '+' becomes a space. For example "who=a%20b+c" gives "a b c". A '%' not
// followed by two hex digits is kept as it is. A missing key and an empty value both give "".
std::string ManagerPages::queryParameter(const std::string& query, const std::string& key)
{
    size_t start = 0;
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        const size_t equals = item.find('=');
        if (item.substr(0, equals) == key && equals != std::string::npos) {
            std::string out;
            const std::string raw = item.substr(equals + 1);
            for (size_t i = 0; i < raw.size(); ++i) {
                unsigned value = 0;
                if (raw[i] == '%' && i + 2 < raw.size() &&
                    std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16).ptr == raw.data() + i + 3) {
                    out += char(value);
                    i += 2;
                } else {
                    out += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return out;
        }
        start = end + 1;
    }
    return {};
}

void ManagerPages::addPage(std::string path, AdminRole minRole, std::string file, std::string navLabel,
                           bool everyBranch)
{
    // Pages with no label get a route but no navigation entry.
    if (!navLabel.empty()) {
        // The audit log stays the last entry, after the pages that the other services add.
        auto at = m_nav.end();
        if (!m_nav.empty() && m_nav.back().path == "/admin/audit")
            --at;
        m_nav.insert(at, {path, std::move(navLabel), minRole, everyBranch});
    }
    // The file is captured by value, and the route serves it from the embedded web files, under
    // the page's role and branch rules.
    addRoute(
        "GET", std::move(path), minRole,
        [file = std::move(file)](const HttpRequest&, const ManagerUser&) { return webFile(file); }, everyBranch);
}

std::vector<ManagerPages::RouteInfo> ManagerPages::routes() const
{
    std::vector<RouteInfo> list;
    for (const Route& route : m_routes)
        list.push_back(route.info);
    return list;
}

bool ManagerPages::isPath(const std::string& path)
{
    return HttpRoutes::isUnder(path, kPrefix);
}

const ManagerPages::Route* ManagerPages::findRoute(const std::string& method, const std::string& path,
                                                   bool& pathKnown) const
{
    const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
    const Route* found = nullptr;
    size_t foundLength = 0;
    pathKnown = false;
    for (const Route& route : m_routes) {
        const std::string& p = route.info.path;
        size_t length = 0;
        if (p == path)
            length = SIZE_MAX;
        else if (endsWith(p, "/*") && path.rfind(p.substr(0, p.size() - 1), 0) == 0)
            length = p.size();
        else
            continue;
        // The most exact path wins; its methods decide.
        if (length > foundLength) {
            // A better-ranked path drops any method match found on a worse one.
            foundLength = length;
            found = nullptr;
        }
        if (length < foundLength)
            continue;
        pathKnown = true;
        if (route.info.method == wanted)
            found = &route;
    }
    return found;
}

// Splits the header on ';', trims leading spaces, and returns the value of the item whose name
// equals name exactly, so "xsession" does not match "session". Absent gives "".
std::string ManagerPages::cookie(const HttpRequest& request, const std::string& name)
{
    const std::string& header = request.header("cookie");
    size_t start = 0;
    while (start < header.size()) {
        const size_t end = std::min(header.find(';', start), header.size());
        std::string item = header.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        const size_t equals = item.find('=');
        if (equals != std::string::npos && item.compare(0, equals, name) == 0 && equals == name.size())
            return item.substr(equals + 1);
        start = end + 1;
    }
    return {};
}

// No Origin header passes: browsers omit it on some same-origin requests, and the board's socket
// checks its presence separately. Otherwise it must be the Host header under http or https, so a
// proxy that rewrites Host makes every change fail here.
bool ManagerPages::sameOrigin(const HttpRequest& request)
{
    const std::string& origin = request.header("origin");
    if (origin.empty())
        return true;
    const std::string& host = request.header("host");
    return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
}

std::optional<AdminSession> ManagerPages::authenticate(const HttpRequest& request)
{
    const std::string token = cookie(request, kCookieName);
    // Over-long tokens are refused before hashing. The store looks the session up by the token's
    // hash, at the current time, with the idle limit.
    if (token.empty() || token.size() > 128)
        return std::nullopt;
    return m_store.useAdminSession(Pairing::secretHash(token), m_clock.nowMs(), m_settings.idleMs);
}

void ManagerPages::audit(const ManagerUser& who, const HttpRequest& request, const std::string& action,
                         const std::string& detail)
{
    m_store.appendAudit({0, m_clock.nowMs(), who.name, request.peer, action, detail});
}

// m_lastSweep is atomic because sweep() may be called from several threads. Sessions unused for
// longer than the idle limit are deleted.
void ManagerPages::sweep()
{
    const int64_t now = m_clock.nowMs();
    if (now - m_lastSweep.load() < kSweepEveryMs)
        return;
    m_lastSweep = now;
    m_store.expireAdminSessions(now - m_settings.idleMs);
}

// The login page and the embedded stylesheets and scripts, which are served without a session.
bool ManagerPages::isStaticFile(const HttpRequest& request)
{
    const bool reads = request.method == "GET" || request.method == "HEAD";
    return reads && (request.path == kLoginPath ||
                     ((endsWith(request.path, ".css") || endsWith(request.path, ".js")) && findWebFile(request.path)));
}

// The API gets a JSON error. A page gets a small HTML page with a link whose empty href reloads
// the same address. Both say to retry after 2 seconds.
HttpReply ManagerPages::unavailable(const HttpRequest& request)
{
    constexpr const char* kText = "服务暂时不可用，请稍后再试";
    HttpReply reply;
    if (isApiPath(request.path)) {
        reply = errorReply(503, kText);
    } else {
        reply =
            HttpReply::text(503, std::string("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                                             "<title>Vantrel</title><link rel=\"stylesheet\" href=\"/admin/admin.css\">"
                                             "</head><body><main class=\"unavailable\"><h1>") +
                                     kText + "</h1><p><a href=\"\">重试</a></p></main></body></html>");
        reply.contentType = "text/html; charset=utf-8";
    }
    reply.headers.emplace_back("Retry-After", "2");
    secure(reply);
    return reply;
}

HttpReply ManagerPages::handle(const HttpRequest& request)
{
    HttpReply reply;
    const bool reads = request.method == "GET" || request.method == "HEAD";
    const auto open = m_openRoutes.find(request.path);
    // The bare prefix is redirected so that relative links and the cookie's /admin/ path apply.
    if (request.path == kPrefix) {
        reply = redirect("/admin/");
    } else if (open != m_openRoutes.end()) {
        // Open routes answer reads only, with no session check.
        reply = reads ? open->second(request)
                      : (isApiPath(request.path) ? errorReply(405, "Method Not Allowed")
                                                 : HttpReply::text(405, "Method Not Allowed"));
    } else if (request.path == kLoginPath) {
        reply = reads ? webFile("/admin/login.html") : HttpReply::text(405, "Method Not Allowed");
    } else if (request.path == kLoginApiPath) {
        reply = request.method == "POST" ? login(request) : errorReply(405, "Method Not Allowed");
    } else if ((endsWith(request.path, ".css") || endsWith(request.path, ".js")) && findWebFile(request.path)) {
        reply = reads ? webFile(request.path) : HttpReply::text(405, "Method Not Allowed");
    } else {
        bool known = false;
        const Route* route = findRoute(request.method, request.path, known);
        const bool api = isApiPath(request.path);
        // The store is consulted only for a known path, so unknown paths cost no session lookup
        // (and no use of the session).
        const std::optional<AdminSession> session = known ? authenticate(request) : std::nullopt;
        if (!known) {
            reply = api ? errorReply(404, "Not Found") : HttpReply::text(404, "Not Found");
        } else if (!session) {
            // Pages redirect to the login page; API calls get 401 for the script to handle.
            reply = api ? errorReply(401, "请先登录") : redirect(kLoginPath);
        } else if (!route) {
            reply = api ? errorReply(405, "Method Not Allowed") : HttpReply::text(405, "Method Not Allowed");
        } else if (int(session->role) < int(route->info.minRole)) {
            reply = api ? errorReply(403, "权限不足") : HttpReply::text(403, "权限不足");
        } else if (route->info.everyBranch && !session->branches.empty()) {
            reply = api ? errorReply(403, kEveryBranchText) : HttpReply::text(403, kEveryBranchText);
        } else if (!reads && (!sameOrigin(request) || !equalSecret(request.header(kCsrfHeader), session->csrfToken))) {
            SiteLog::warn("admin_csrf_refused", {{"path", request.path}, {"peer", request.peer}});
            reply = errorReply(403, "请求已过期，请刷新页面");
        } else {
            // The session's name, role, CSRF token and branches become the ManagerUser that every
            // handler works from.
            reply = route->handler(request,
                                   ManagerUser{session->name, session->role, session->csrfToken, session->branches});
        }
    }
    secure(reply);
    return reply;
}

HttpReply ManagerPages::webFile(const std::string& path)
{
    const WebFile* found = findWebFile(path);
    if (!found)
        return HttpReply::text(404, "Not Found");
    HttpReply reply;
    reply.contentType = found->contentType;
    reply.body.assign(found->data, found->size);
    // In HTML files every "@VERSION@" is replaced with kWebVersion. Their links to scripts and
    // stylesheets can then change with each release, so browsers do not keep old copies.
    if (endsWith(path, ".html")) {
        const std::string mark = "@VERSION@";
        for (size_t at = reply.body.find(mark); at != std::string::npos; at = reply.body.find(mark, at))
            reply.body.replace(at, mark.size(), kWebVersion);
    }
    return reply;
}

HttpReply ManagerPages::login(const HttpRequest& request)
{
    // The same origin rule as for changes applies to the login itself.
    if (!sameOrigin(request))
        return errorReply(403, "请求来源不符");
    const json body = JsonInput::parseObject(request.body);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("password") ||
        !body["password"].is_string())
        return errorReply(400, "请求格式错误");
    const std::string name = body["name"].get<std::string>();
    std::string password = body["password"].get<std::string>();
    // Every failure clears the password buffer before returning. Over-long or empty input gets the
    // same answer as a wrong password.
    if (name.empty() || name.size() > kMaxNameBytes || password.size() > kMaxPasswordBytes) {
        sodium_memzero(password.data(), password.size());
        return errorReply(401, kWrongLoginText);
    }
    const int64_t now = m_clock.nowMs();
    // The throttle is keyed by name and peer address; while it delays, the password is not checked
    // at all.
    const LoginThrottle::Attempt attempt = m_throttle.admit(name, request.peer, now);
    if (!attempt.admitted) {
        // Not logged: the failure that began the delay was, and a guesser's flood would fill the log.
        sodium_memzero(password.data(), password.size());
        return errorReply(429, StaffLogin::kThrottledText);
    }
    const std::optional<AdminAccount> account = m_store.findAdminAccount(name);
    bool right = false;
    // An unknown name still spends the time of a verification, so the response time does not
    // reveal whether the account exists.
    if (account)
        right = PasswordHash::verify(account->passwordHash, password);
    else
        PasswordHash::spendVerifyTime(password);
    sodium_memzero(password.data(), password.size());
    // The throttle is reset on a right password even for a disabled account, which is then refused
    // below.
    if (right)
        m_throttle.succeeded(name, request.peer);
    // Every failure, whatever its cause, gives the client the same text; the audit log records the
    // cause (no account, wrong password, disabled) under the name StaffLogin chooses to show.
    if (!right || !account->enabled) {
        const std::string who = StaffLogin::shownLogin(name, account.has_value());
        m_store.appendAudit({0, now, who, request.peer, "login_failed",
                             !account ? "账号不存在"
                             : !right ? "密码错误"
                                      : "账号已停用"});
        SiteLog::warn("admin_login_refused",
                      {{"name", who}, {"peer", request.peer}, {"delayMs", right ? 0 : attempt.delayIfFailedMs}});
        return errorReply(401, kWrongLoginText);
    }
    // Two independent random tokens: the session token goes only into the cookie and is stored as
    // a hash, while the CSRF token is stored as it is and returned in the body.
    const std::string token = Pairing::newToken();
    AdminSession session;
    session.tokenHash = Pairing::secretHash(token);
    session.name = account->name;
    session.role = account->role;
    session.csrfToken = Pairing::newToken();
    session.address = request.peer;
    session.createdAt = now;
    session.usedAt = now;
    m_store.createAdminSession(session);
    ManagerUser user{account->name, account->role, {}, account->branches};
    m_store.appendAudit(
        {0, now, account->name, request.peer, "login",
         std::string(account->role == AdminRole::Admin ? "管理员" : "查看者") + "，" + user.branchesText()});
    SiteLog::info("admin_login", {{"name", account->name}, {"peer", request.peer}});
    HttpReply reply = jsonReply({{"ok", true},
                                 {"name", account->name},
                                 {"role", adminRoleName(account->role)},
                                 {"branches", account->branches},
                                 {"csrf", session.csrfToken}});
    reply.headers.emplace_back("Set-Cookie", sessionCookie(token, request.tls, false));
    return reply;
}

HttpReply ManagerPages::logout(const HttpRequest& request, const ManagerUser& user)
{
    // The session is ended by the hash of the cookie sent, then the browser is told to drop the
    // cookie.
    m_store.endAdminSession(Pairing::secretHash(cookie(request, kCookieName)));
    audit(user, request, "logout");
    HttpReply reply = jsonReply({{"ok", true}});
    reply.headers.emplace_back("Set-Cookie", sessionCookie("", request.tls, true));
    return reply;
}

HttpReply ManagerPages::me(const HttpRequest&, const ManagerUser& user)
{
    json nav = json::array();
    // An entry is listed only for a role at or above its minimum, and an every-branch entry only
    // for an account with no branch limit, matching the checks handle() applies to the routes.
    for (const NavEntry& entry : m_nav)
        if (int(user.role) >= int(entry.minRole) && (!entry.everyBranch || user.everyBranch()))
            nav.push_back({{"path", entry.path}, {"label", entry.label}});
    return jsonReply({{"name", user.name},
                      {"role", adminRoleName(user.role)},
                      {"csrf", user.csrfToken},
                      {"branches", user.branches},
                      {"branchesText", user.branchesText()},
                      {"nav", nav}});
}

HttpReply ManagerPages::auditPage(const HttpRequest& request, const ManagerUser&)
{
    // An absent "before" leaves 0, which is passed to the store as it is; a given one must be a
    // whole non-negative number.
    int64_t before = 0;
    const std::string text = queryParameter(request.query, "before");
    if (!text.empty()) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), before);
        if (ec != std::errc() || end != text.data() + text.size() || before < 0)
            return errorReply(400, "before 必须是非负整数");
    }
    AuditFilter filter{queryParameter(request.query, "who"), queryParameter(request.query, "action")};
    // Filter lengths are bounded before they reach the store.
    if (filter.who.size() > kMaxNameBytes * 2 || filter.action.size() > kMaxNameBytes)
        return errorReply(400, "筛选条件过长");
    // Days of the site's calendar, both ends included.
    for (const auto& [key, bound] : {std::pair{"from", &filter.from}, std::pair{"to", &filter.to}}) {
        const std::string day = queryParameter(request.query, key);
        if (day.empty())
            continue;
        LocalDate date;
        if (!LocalDate::parse(day, date))
            return errorReply(400, "日期格式应为 YYYY-MM-DD");
        *bound = calendar().startOf(std::string(key) == "to" ? date.plusDays(1) : date);
    }
    // One entry more than a page is fetched only to learn whether another page exists. With 101
    // returned, 100 are listed and next is the id of the 100th, which the page sends back as
    // "before"; with 100 or fewer, next is null.
    const std::vector<AuditEntry> entries = m_store.auditLog(before, kAuditPage + 1, filter);
    json list = json::array();
    for (size_t i = 0; i < entries.size() && i < size_t(kAuditPage); ++i)
        list.push_back(auditJson(entries[i], calendar()));
    json next = nullptr;
    if (entries.size() > size_t(kAuditPage))
        next = entries[kAuditPage - 1].id;
    return jsonReply({{"entries", list}, {"next", next}});
}
