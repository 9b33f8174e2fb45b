// The manager's pages' door: login, sessions and their idle time, CSRF, roles, the throttle,
// against a real SQLite store and a clock the test moves.
#include "common/Clock.h"
#include "common/Log.h"
#include "pages/manager/ManagerPages.h"
#include "staff/LoginThrottle.h"
#include "staff/PasswordHash.h"
#include "store/Store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

using nlohmann::json;

namespace {

constexpr const char* kBossPassword = "办公室-Secret-1";
constexpr const char* kViewerPassword = "look-only-2";
constexpr const char* kBranchPassword = "north-only-3";
// Settings{kWindowMs, 3, kFirstDelayMs} below: failures are counted over this window, and three go
// free before the first delay applies.
constexpr int64_t kWindowMs = 10 * 60 * 1000;
constexpr int64_t kFirstDelayMs = 30 * 1000;
constexpr int64_t kMinute = 60 * 1000;

// A login reply taken apart; cookie is Set-Cookie cut at its first ';', the name=value pair a
// browser would send back.
struct Login
{
    unsigned status = 0;
    std::string cookie; // "vantrel_admin=..."
    std::string setCookie;
    std::string csrf;
    std::string error;
};

class AdminServiceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SiteLog::setEnabled(false);
        char pattern[] = "/tmp/vantrel-admin-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        store = openStore({m_dir, "", true});
        const std::string bossHash = PasswordHash::make(kBossPassword);
        store->addAdminAccount({"boss", AdminRole::Admin, true, bossHash, 0});
        store->addAdminAccount({"look", AdminRole::Viewer, true, PasswordHash::make(kViewerPassword), 0});
        // gone shares boss's password hash but is disabled, so only the disabled flag can refuse
        // it.
        store->addAdminAccount({"gone", AdminRole::Admin, false, bossHash, 0});
        // north is an admin limited to branches B1 and B3, unlike boss, who has no branch list.
        store->addAdminAccount({"north", AdminRole::Admin, true, PasswordHash::make(kBranchPassword), 0, {"B1", "B3"}});
        throttle = std::make_unique<LoginThrottle>(LoginThrottle::Settings{kWindowMs, 3, kFirstDelayMs});
        // Thirty minutes of idle time end a session.
        admin = std::make_unique<ManagerPages>(*store, *throttle, clock, ManagerPages::Settings{30 * kMinute});
        // The route counts each run in changes, so a test can check that a refused request never
        // reached it.
        admin->addRoute("POST", "/admin/api/thing", AdminRole::Admin,
                        [this](const HttpRequest& request, const ManagerUser& user) {
                            ++changes;
                            admin->audit(user, request, "thing_changed", request.body);
                            return HttpReply::text(200, "changed by " + user.name);
                        });
        admin->addRoute("GET", "/admin/api/glance", AdminRole::Viewer,
                        [](const HttpRequest&, const ManagerUser& user) { return HttpReply::text(200, user.name); });
        admin->addRoute(
            "GET", "/admin/api/items/*", AdminRole::Viewer,
            [](const HttpRequest& request, const ManagerUser&) { return HttpReply::text(200, request.path); });
        // Added after the wildcard, yet the expectations below give a viewer 403 here, so this
        // route's Admin role applies to /admin/api/items/special.
        admin->addRoute("GET", "/admin/api/items/special", AdminRole::Admin,
                        [](const HttpRequest&, const ManagerUser&) { return HttpReply::text(200, "special"); });
        admin->addPage("/admin/secret", AdminRole::Admin, "/admin/audit.html");
    }

    void TearDown() override
    {
        admin.reset();
        store.reset();
        std::filesystem::remove_all(m_dir);
    }

    // The cookie header begins with an unrelated cookie, so the session cookie must be found among
    // others; the host carries a port, so an origin must match it with the port.
    static HttpRequest request(const std::string& method, const std::string& target, const std::string& cookie = {},
                               const std::string& csrf = {}, const std::string& peer = "10.0.0.5")
    {
        HttpRequest r;
        r.method = method;
        r.target = target;
        const size_t query = target.find('?');
        r.path = target.substr(0, query);
        r.query = query == std::string::npos ? "" : target.substr(query + 1);
        r.peer = peer;
        r.headers["host"] = "site.example:60002";
        if (!cookie.empty())
            r.headers["cookie"] = "other=1; " + cookie;
        if (!csrf.empty())
            r.headers[ManagerPages::kCsrfHeader] = csrf;
        return r;
    }

    // The first header with exactly this name, or empty when there is none.
    static std::string header(const HttpReply& reply, const std::string& name)
    {
        for (const auto& [key, value] : reply.headers)
            if (key == name)
                return value;
        return {};
    }

    // The origin matches the host header including its port, so only the name and password decide
    // the outcome.
    Login login(const std::string& name, const std::string& password, const std::string& peer = "10.0.0.5",
                bool tls = false)
    {
        HttpRequest r = request("POST", ManagerPages::kLoginApiPath, {}, {}, peer);
        r.tls = tls;
        r.headers["origin"] = "http://site.example:60002";
        r.body = json{{"name", name}, {"password", password}}.dump();
        const HttpReply reply = admin->handle(r);
        Login result;
        result.status = reply.status;
        result.setCookie = header(reply, "Set-Cookie");
        result.cookie = result.setCookie.substr(0, result.setCookie.find(';'));
        // Every login reply, refusal or not, is parsed as JSON; csrf and error default to empty
        // when absent.
        const json body = json::parse(reply.body);
        result.csrf = body.value("csrf", "");
        result.error = body.value("error", "");
        return result;
    }

    std::string m_dir;
    Clock clock;
    std::unique_ptr<Store> store;
    std::unique_ptr<LoginThrottle> throttle;
    std::unique_ptr<ManagerPages> admin;
    int changes = 0;
};

TEST_F(AdminServiceTest, LoginSetsAStrictHttpOnlyCookieThatOpensTheRoutes)
{
    const Login boss = login("boss", kBossPassword);
    ASSERT_EQ(200u, boss.status) << boss.error;
    EXPECT_NE(std::string::npos, boss.setCookie.find("HttpOnly"));
    EXPECT_NE(std::string::npos, boss.setCookie.find("SameSite=Strict"));
    EXPECT_NE(std::string::npos, boss.setCookie.find("Path=/admin/"));
    // Over plain HTTP the cookie carries no Secure flag, which browsers would otherwise refuse to
    // send back.
    EXPECT_EQ(std::string::npos, boss.setCookie.find("Secure"));
    // The CSRF token is 64 characters long.
    EXPECT_EQ(64u, boss.csrf.size());

    const HttpReply glance = admin->handle(request("GET", "/admin/api/glance", boss.cookie));
    EXPECT_EQ(200u, glance.status);
    EXPECT_EQ("boss", glance.body);
    const json me = json::parse(admin->handle(request("GET", "/admin/api/me", boss.cookie)).body);
    EXPECT_EQ("admin", me["role"]);
    EXPECT_EQ(boss.csrf, me["csrf"]);

    // Over TLS the cookie never travels in plain text.
    const Login secure = login("boss", kBossPassword, "10.0.0.5", true);
    EXPECT_NE(std::string::npos, secure.setCookie.find("; Secure"));
}

TEST_F(AdminServiceTest, EveryRefusedLoginAnswersTheSameAndIsAudited)
{
    struct Case
    {
        const char* name;
        const char* password;
        const char* detail;
        const char* who; // a name that is no account's may be a password typed in the wrong field
    };
    const Case cases[] = {
        {"nobody", kBossPassword, "账号不存在", "(unknown)"},
        {"boss", "Guess-7x", "密码错误", "boss"},
        {"gone", kBossPassword, "账号已停用", "gone"},
    };
    for (const Case& c : cases) {
        // Each case comes from its own peer string, so the failures of one case do not add up
        // toward the throttle for the next.
        const Login refused = login(c.name, c.password, std::string("10.1.0.") + c.name);
        EXPECT_EQ(401u, refused.status) << c.name;
        EXPECT_EQ("用户名或密码错误", refused.error) << c.name;
        EXPECT_TRUE(refused.setCookie.empty()) << c.name;
        // auditLog(0, 1) returns the newest entry, here the refusal just made.
        const std::vector<AuditEntry> log = store->auditLog(0, 1);
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ("login_failed", log[0].action);
        EXPECT_EQ(c.who, log[0].who);
        EXPECT_EQ(c.detail, log[0].detail);
        // The typed password never appears in the audit detail, whatever the cause of refusal.
        EXPECT_EQ(std::string::npos, log[0].detail.find(c.password));
    }
    const Login malformed = [&] {
        HttpRequest r = request("POST", ManagerPages::kLoginApiPath);
        // A name that is not a string is a malformed request, 400, not a refused login, 401.
        r.body = "{\"name\": 7}";
        Login result;
        result.status = admin->handle(r).status;
        return result;
    }();
    EXPECT_EQ(400u, malformed.status);
}

TEST_F(AdminServiceTest, TheThrottleDelaysTheGuesserAloneAndNeverLocksTheAccount)
{
    // Three failures go free; the fourth holds the next attempt from that address back.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(401u, login("boss", "guess" + std::to_string(i), "10.6.6.6").status);
    const Login throttled = login("boss", kBossPassword, "10.6.6.6");
    EXPECT_EQ(429u, throttled.status);
    EXPECT_EQ("登录失败次数过多，请稍后再试", throttled.error);
    EXPECT_TRUE(throttled.setCookie.empty());
    // The manager at their own desk, and a colleague behind the guesser's address, log on.
    EXPECT_EQ(200u, login("boss", kBossPassword, "10.0.0.5").status);
    EXPECT_EQ(200u, login("look", kViewerPassword, "10.6.6.6").status);
    // The delay over, the right password works from the guesser's address too.
    clock.advance(kFirstDelayMs);
    EXPECT_EQ(200u, login("boss", kBossPassword, "10.6.6.6").status);
}

TEST_F(AdminServiceTest, ASessionEndsAfterItsIdleTimeAndUseKeepsItAlive)
{
    const Login boss = login("boss", kBossPassword);
    // Three uses 29 minutes apart, 87 minutes in all, each renewing the 30-minute idle time; the
    // 31-minute gap after them lets it expire.
    for (int i = 0; i < 3; ++i) {
        clock.advance(29 * kMinute);
        EXPECT_EQ(200u, admin->handle(request("GET", "/admin/api/glance", boss.cookie)).status) << i;
    }
    clock.advance(31 * kMinute);
    const HttpReply api = admin->handle(request("GET", "/admin/api/glance", boss.cookie));
    EXPECT_EQ(401u, api.status);
    // An expired session gets a JSON 401 on an API path and a 302 to /admin/login on a page.
    EXPECT_EQ("application/json; charset=utf-8", api.contentType);
    EXPECT_EQ("请先登录", json::parse(api.body)["error"]);
    const HttpReply page = admin->handle(request("GET", "/admin/", boss.cookie));
    EXPECT_EQ(302u, page.status);
    EXPECT_EQ("/admin/login", header(page, "Location"));
}

TEST_F(AdminServiceTest, AChangeRunsOnlyWithItsSessionsCsrfTokenFromItsOwnOrigin)
{
    const Login boss = login("boss", kBossPassword);
    const Login other = login("boss", kBossPassword);
    std::string wrong = boss.csrf;
    // Changes only the last character, 'a' to 'b' or anything else to 'a', so the token differs in
    // exactly one place.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    struct Case
    {
        const char* what;
        std::string csrf;
        std::string origin;
        unsigned status;
    };
    // An empty origin sends no origin header. Only the last case combines this session's token
    // with the site's own origin, so changes ends at 1.
    const Case cases[] = {
        {"no token", "", "", 403},
        {"one character off", wrong, "", 403},
        {"a prefix", boss.csrf.substr(0, 10), "", 403},
        {"another session's", other.csrf, "", 403},
        {"another site's page", boss.csrf, "https://evil.example", 403},
        {"its own", boss.csrf, "http://site.example:60002", 200},
    };
    for (const Case& c : cases) {
        HttpRequest r = request("POST", "/admin/api/thing", boss.cookie, c.csrf);
        if (!c.origin.empty())
            r.headers["origin"] = c.origin;
        r.body = c.what;
        EXPECT_EQ(c.status, admin->handle(r).status) << c.what;
    }
    EXPECT_EQ(1, changes);
    const std::vector<AuditEntry> log = store->auditLog(0, 1);
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("boss", log[0].who);
    EXPECT_EQ("thing_changed", log[0].action);
    EXPECT_EQ("10.0.0.5", log[0].address);
}

TEST_F(AdminServiceTest, RolesDecideWhatASessionMayOpen)
{
    const Login boss = login("boss", kBossPassword);
    const Login look = login("look", kViewerPassword);
    const Login north = login("north", kBranchPassword); // an admin of two branches
    struct Case
    {
        const char* method;
        const char* target;
        unsigned none, viewer, admin, branchAdmin;
    };
    // Columns are the status for no session, a viewer, an unrestricted admin and north. Without a
    // session an API path gets 401 and a page 302; a known path answers 405 to an unsupported
    // method for every role, while an unknown path is 404 even without a session.
    const Case cases[] = {
        {"GET", "/admin/api/glance", 401, 200, 200, 200},
        {"HEAD", "/admin/api/glance", 401, 200, 200, 200},
        {"POST", "/admin/api/thing", 401, 403, 200, 200},
        {"GET", "/admin/secret", 302, 403, 200, 200},
        {"GET", "/admin/audit", 302, 403, 200, 403},
        {"GET", "/admin/api/audit", 401, 403, 200, 403},
        {"GET", "/admin/", 302, 200, 200, 200},
        {"GET", "/admin/api/items/7", 401, 200, 200, 200},
        {"GET", "/admin/api/items/special", 401, 403, 200, 200},
        {"DELETE", "/admin/api/glance", 401, 405, 405, 405},
        {"GET", "/admin/api/nothing-here", 404, 404, 404, 404},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.none, admin->handle(request(c.method, c.target)).status) << c.method << " " << c.target;
        EXPECT_EQ(c.viewer, admin->handle(request(c.method, c.target, look.cookie, look.csrf)).status)
            << c.method << " " << c.target;
        EXPECT_EQ(c.admin, admin->handle(request(c.method, c.target, boss.cookie, boss.csrf)).status)
            << c.method << " " << c.target;
        EXPECT_EQ(c.branchAdmin, admin->handle(request(c.method, c.target, north.cookie, north.csrf)).status)
            << c.method << " " << c.target;
    }
    // The branch-limited admin's refusal of the audit names kEveryBranchText as its error.
    EXPECT_EQ(json::parse(admin->handle(request("GET", "/admin/api/audit", north.cookie)).body)["error"],
              ManagerPages::kEveryBranchText);
    EXPECT_EQ("/admin/api/items/7", admin->handle(request("GET", "/admin/api/items/7", look.cookie)).body);
    // The navigation bar offers a viewer nothing it may not open.
    const json nav = json::parse(admin->handle(request("GET", "/admin/api/me", look.cookie)).body)["nav"];
    ASSERT_EQ(1u, nav.size());
    EXPECT_EQ("/admin/", nav[0]["path"]);
}

TEST_F(AdminServiceTest, ABranchLimitedSessionCarriesTheAccountsBranchesAsTheyAreNow)
{
    std::vector<std::string> seen;
    // Added in the test itself, it copies the session's branches into seen through the reference.
    admin->addRoute("GET", "/admin/api/reach", AdminRole::Viewer, [&](const HttpRequest&, const ManagerUser& user) {
        seen = user.branches;
        // branchesText joins the branches with "、"; for an account without a branch list it gives
        // 全部机构.
        return HttpReply::text(200, user.branchesText());
    });
    const Login north = login("north", kBranchPassword);
    EXPECT_EQ("B1、B3", admin->handle(request("GET", "/admin/api/reach", north.cookie)).body);
    EXPECT_EQ((std::vector<std::string>{"B1", "B3"}), seen);
    const json me = json::parse(admin->handle(request("GET", "/admin/api/me", north.cookie)).body);
    EXPECT_EQ(json({"B1", "B3"}), me["branches"]);
    EXPECT_EQ("B1、B3", me["branchesText"]);
    for (const json& entry : me["nav"])
        EXPECT_NE("/admin/audit", entry["path"]) << "the navigation offers a page that a limited account may not open";
    const Login boss = login("boss", kBossPassword);
    EXPECT_EQ("全部机构", admin->handle(request("GET", "/admin/api/reach", boss.cookie)).body);

    // A change of the account's reach or role ends its logins: none keeps what was taken away.
    store->setAdminBranches("north", {"B1"});
    EXPECT_EQ(401u, admin->handle(request("GET", "/admin/api/reach", north.cookie)).status);
    const Login again = login("north", kBranchPassword);
    EXPECT_EQ("B1", admin->handle(request("GET", "/admin/api/reach", again.cookie)).body);
    store->setAdminRole("north", AdminRole::Viewer);
    EXPECT_EQ(401u, admin->handle(request("GET", "/admin/api/reach", again.cookie)).status);
    const Login viewer = login("north", kBranchPassword);
    // After the role change a fresh login is a viewer, and its POST is refused with 403 despite a
    // valid token, so changes stays 0.
    EXPECT_EQ(403u, admin->handle(request("POST", "/admin/api/thing", viewer.cookie, viewer.csrf)).status);
    EXPECT_EQ(0, changes);
}

TEST_F(AdminServiceTest, LogoutAndDisablingEndTheSession)
{
    const Login boss = login("boss", kBossPassword);
    // Logout is a change too: without the CSRF token it is refused, and the session keeps working.
    EXPECT_EQ(403u, admin->handle(request("POST", "/admin/api/logout", boss.cookie)).status);
    EXPECT_EQ(200u, admin->handle(request("GET", "/admin/api/glance", boss.cookie)).status);
    const HttpReply out = admin->handle(request("POST", "/admin/api/logout", boss.cookie, boss.csrf));
    EXPECT_EQ(200u, out.status);
    // Max-Age=0 tells the browser to drop the cookie; the session is also ended on the server, as
    // the 401 below shows.
    EXPECT_NE(std::string::npos, header(out, "Set-Cookie").find("Max-Age=0"));
    EXPECT_EQ(401u, admin->handle(request("GET", "/admin/api/glance", boss.cookie)).status);
    // Newest first: the logout, then the login before it.
    const std::vector<AuditEntry> log = store->auditLog(0, 2);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("logout", log[0].action);
    EXPECT_EQ("login", log[1].action);

    const Login look = login("look", kViewerPassword);
    store->setAdminEnabled("look", false);
    EXPECT_EQ(401u, admin->handle(request("GET", "/admin/api/glance", look.cookie)).status);
}

TEST_F(AdminServiceTest, LoginFilesArePublicAndEveryReplyForbidsFramingAndCaching)
{
    // These files open without a session, and like every reply they forbid caching and framing.
    for (const char* target : {"/admin/login", "/admin/admin.css", "/admin/admin.js", "/admin/login.js"}) {
        const HttpReply reply = admin->handle(request("GET", target));
        EXPECT_EQ(200u, reply.status) << target;
        EXPECT_EQ("no-store", header(reply, "Cache-Control")) << target;
        EXPECT_NE(std::string::npos, header(reply, "Content-Security-Policy").find("frame-ancestors 'none'"));
    }
    // The pages' HTML holds nothing without a session, but only through its route.
    EXPECT_EQ(404u, admin->handle(request("GET", "/admin/index.html")).status);
    EXPECT_EQ(302u, admin->handle(request("GET", "/admin")).status);
}

} // namespace
