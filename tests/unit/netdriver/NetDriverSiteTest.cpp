// The reference driver, loaded as the terminal loads it, against the real vantrel-site.
#include "SiteProcess.h"

#include "device/OrvoAppraise.h"
#include "protocol/DeviceProtocol.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace DeviceProtocol;
using nlohmann::json;

namespace {

// The test's own staff member: a password with non-ASCII characters and punctuation, which the
// site checks against its hash, so it has to arrive exactly as typed.
const char* const kLogin = "zhang";
const QString kPassword = QStringLiteral("S3cret-口令!");
// UTF-8 bytes of the password: they are piped to the site when the staff member is added, and each
// test searches the site's record for them to show that the password never reaches it.
const std::string kPasswordUtf8 = kPassword.toStdString();

// Each test gets its own temporary folder and its own driver control. The site data folders are
// made inside that folder, each from the shared template, so no test sees the sessions, duty state
// or records of another.
class NetDriverSiteTest : public ::testing::Test
{
protected:
    // The staff member is added to the template before any site copies its site.db. Every data
    // folder made afterwards therefore already holds this login and its hashed password. The
    // password goes to the command's standard input, followed by a newline.
    static void SetUpTestSuite()
    {
        // Once per test program: the template outlives a repeated suite.
        static bool added = false;
        if (added)
            return;
        const SiteCommandResult result = SiteProcess::command(
            {"staff", "add", kLogin, "--work-no", "A2001", "--name", "张三", "--dept", "对公业务部"},
            SiteProcess::templateFolder(), kPasswordUtf8 + "\n");
        // On failure `added` stays false, so a repeated suite tries the add again.
        ASSERT_EQ(result.status, 0) << result.output;
        added = true;
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The third argument 1 replaces any value already in the environment. It is set before the
        // control is created on the next line.
        setenv("VANTREL_EVALUATOR", VANTREL_DRIVER_FILE, 1);
        // A new control for every test, so a session or a password held by the driver never
        // carries over into the next test.
        m_control = TOrvoAppraise::Create();
        // The tests of time-outs set their own.
        m_control->SetTimeout(kDriverTimeoutMs);
        // The first test sets its own value to check that the number set here reaches the site in
        // the Appraise arguments.
        m_control->SetWaitAppTimeOut(30);
    }

    // Latin-1 conversion is enough because every name passed here is ASCII.
    std::string path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)).toStdString(); }
    // A site on the data folder `data` (made from the template the first time), recording into `record`.
    std::unique_ptr<SiteProcess> startSite(const char* data, const char* record, const SiteStart& start = {})
    {
        // Data folders get their site.db copied from the template only when they have none, so
        // starting again on the same name reuses the earlier database.
        return std::make_unique<SiteProcess>(path(data), path(record), start);
    }

    // Connect and Login against site, both expected to work.
    void goOnDuty(SiteProcess& site)
    {
        // Device number 7 is the one the tests later look for in the "dev" field of each record
        // line.
        ASSERT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), site.port(), 7), 0) << lastError();
        ASSERT_EQ(m_control->Login(QString::fromLatin1(kLogin), kPassword), 0) << lastError();
    }

    std::string lastError() { return VariantText(m_control->LastError()).toStdString(); }

    // Returns the "method" field of each recorded call from index `from` on. This lets a test
    // compare only the calls made after a known point. A `from` at or past the end gives an empty
    // list.
    static std::vector<std::string> methods(const std::vector<json>& calls, size_t from = 0)
    {
        std::vector<std::string> names;
        for (size_t i = from; i < calls.size(); ++i)
            names.push_back(calls[i]["method"]);
        return names;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TOrvoAppraise> m_control;
};

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(NetDriverSiteTest, EveryMethodArrivesWithItsArguments)
{
    // This site records into record.jsonl inside the test's folder. It is started without extra
    // options, so with open devices and test hooks as SiteProcess sets them.
    SiteProcess site(path("data"), path("record.jsonl"));
    // Set to 45 rather than the fixture's 30, so the "waitAppTimeOut" of 45 expected for Appraise
    // shows the control's own value travelling with the call.
    m_control->SetWaitAppTimeOut(45);
    goOnDuty(site);
    EXPECT_EQ(m_control->Welcome(0), 0) << lastError();
    EXPECT_EQ(m_control->Appraise(0), 0) << lastError();
    EXPECT_EQ(m_control->Notice(2, QStringLiteral("今天下午三点停止办理业务")), 0) << lastError();
    EXPECT_EQ(m_control->Notice(1, QStringLiteral("请排队")), 0) << lastError();
    EXPECT_EQ(m_control->Pause(0), 0) << lastError();
    EXPECT_EQ(m_control->Resume(), 0) << lastError();
    EXPECT_EQ(m_control->Logout(), 0) << lastError();

    const std::vector<json> calls = site.calls();
    const std::vector<std::pair<std::string, json>> expected = {
        {"Connect", {{"dev", 7}}},
        {"Login", {{"login", kLogin}, {"password", "***"}}},
        {"Welcome", {{"arg", 0}}},
        {"Appraise", {{"arg", 0}, {"waitAppTimeOut", 45}}},
        {"Notice", {{"mode", 2}, {"text", "今天下午三点停止办理业务"}}},
        {"Notice", {{"mode", 1}, {"text", "请排队"}}},
        {"Pause", {{"arg", 0}}},
        {"Resume", json::object()},
        {"Logout", json::object()},
    };
    // ASSERT rather than EXPECT, so the loop below never indexes past either vector.
    ASSERT_EQ(calls.size(), expected.size()) << site.rawRecord();
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["method"], expected[i].first);
        EXPECT_EQ(calls[i]["args"], expected[i].second) << calls[i].dump();
        // Every call carries the device number at the top level, not only Connect, whose arguments
        // hold it.
        EXPECT_EQ(calls[i]["dev"], 7) << calls[i].dump();
    }
    // The record masks the password as "***", and the raw file must not contain its bytes
    // anywhere.
    EXPECT_EQ(site.rawRecord().find(kPasswordUtf8), std::string::npos);
}

TEST_F(NetDriverSiteTest, DeviceRulesComeBackAsResultAndText)
{
    SiteProcess site(path("data"), path("record.jsonl"));
    // The checks run in the order the device applies its rules: before Connect, after Connect but
    // before Login, while paused, with a bad notice mode, and finally with everything in place.
    EXPECT_EQ(m_control->Welcome(0), kResultNotConnected);
    EXPECT_EQ(lastError(), "尚未连接通讯服务器");

    ASSERT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), site.port(), 7), 0) << lastError();
    EXPECT_EQ(m_control->Appraise(0), kNotOnDuty);
    EXPECT_EQ(lastError(), "尚未登录，请先登录");
    ASSERT_EQ(m_control->Login(QString::fromLatin1(kLogin), kPassword), 0) << lastError();
    ASSERT_EQ(m_control->Pause(0), 0);
    EXPECT_EQ(m_control->Appraise(0), kPaused);
    EXPECT_EQ(lastError(), "暂停服务中，不能邀请评价");
    // Modes 0, 1 and 2 are accepted elsewhere; 5 is outside them and comes back as kBadRequest
    // with its own text.
    EXPECT_EQ(m_control->Notice(5, QStringLiteral("x")), kBadRequest);
    EXPECT_EQ(lastError(), "播报方式无效");
    EXPECT_EQ(m_control->Resume(), 0);
    EXPECT_EQ(m_control->Appraise(0), 0);

    // The customer rates; the site records it with the staff member on duty.
    EXPECT_EQ(site.post("/test/rate", {{"dev", 7}, {"rating", 2}}), 200);
    // The first rating used up the prompt, so a second one for the same device is answered 400 and
    // is not recorded.
    EXPECT_EQ(site.post("/test/rate", {{"dev", 7}, {"rating", 2}}), 400); // the prompt is over
    // Rating lines are events, not calls, so they come from events("Rating") rather than calls().
    const std::vector<json> ratings = site.events("Rating");
    ASSERT_EQ(ratings.size(), 1u) << site.rawRecord();
    EXPECT_EQ(ratings[0]["login"], kLogin);
    EXPECT_EQ(ratings[0]["rating"], 2);
    EXPECT_EQ(ratings[0]["ratingText"], "满意");
    EXPECT_EQ(ratings[0]["dev"], 7);
}

TEST_F(NetDriverSiteTest, RefusedLoginsComeBackAsResultAndText)
{
    SiteProcess site(path("data"), path("record.jsonl"));
    ASSERT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), site.port(), 7), 0) << lastError();
    struct Case
    {
        const char* login;
        QString password;
        const char* text;
    };
    // Four refusals: the right login with its password missing the final "!", a login from the
    // demo import with this test's password, an unknown login, and a disabled account with its own
    // password. The first three give the same text.
    const Case cases[] = {
        {kLogin, QStringLiteral("S3cret-口令"), "登录账号或密码错误"},
        {"demo", kPassword, "登录账号或密码错误"}, // another member's password
        {"nobody", kPassword, "登录账号或密码错误"},
        {"lisi", QStringLiteral("lisi123"), "账号已停用"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        // The same control is reused for every case, so each refusal must also leave no one on
        // duty for the next.
        EXPECT_EQ(m_control->Login(QString::fromLatin1(c.login), c.password), kLoginRefused);
        EXPECT_EQ(lastError(), c.text);
        // Nobody is on duty after a refused login.
        EXPECT_EQ(m_control->Welcome(0), kNotOnDuty);
    }
    EXPECT_EQ(site.rawRecord().find(kPasswordUtf8), std::string::npos);
    // The refused password of the disabled account must not be written either.
    EXPECT_EQ(site.rawRecord().find("lisi123"), std::string::npos);
}

TEST_F(NetDriverSiteTest, UnregisteredDeviceIsRefusedUntilItIsAdded)
{
    SiteStart start;
    // Without --open-devices the site accepts only devices listed in its data, and device 7 is not
    // among them.
    start.openDevices = false;
    SiteProcess site(path("data"), path("record.jsonl"), start);
    EXPECT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), site.port(), 7), kDeviceNotRegistered);
    EXPECT_EQ(lastError(), "设备未登记：7");
    // Without a session the driver asks for one before every call.
    EXPECT_EQ(m_control->Welcome(0), kDeviceNotRegistered);
    EXPECT_EQ(lastError(), "设备未登记：7");

    // Registered while the site runs: the next call gets its session, no new Connect needed.
    const SiteCommandResult added = SiteProcess::command({"device", "add", "7"}, path("data"));
    ASSERT_EQ(added.status, 0) << added.output;
    EXPECT_EQ(m_control->Login(QString::fromLatin1(kLogin), kPassword), 0) << lastError();
    // Three Connects: the explicit one, the retry before Welcome, and the one before Login, which
    // now succeeds and lets Login through.
    EXPECT_EQ(methods(site.calls()), (std::vector<std::string>{"Connect", "Connect", "Connect", "Login"}));
}

TEST_F(NetDriverSiteTest, UnusableAddressesFailWithoutSendingAnything)
{
    struct Case
    {
        QString address;
        int port;
    };
    // A path and query after the host, a space in the host, an empty host, port 0, and a port
    // above 65535. No site is started, so a driver that did try to connect would get a different
    // result than kResultBadAddress.
    const Case cases[] = {
        {QStringLiteral("127.0.0.1/API/other?x="), 60002},
        {QStringLiteral("host name"), 60002},
        {QString(), 60002},
        {QStringLiteral("127.0.0.1"), 0},
        {QStringLiteral("127.0.0.1"), 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString() + ":" + std::to_string(c.port));
        EXPECT_EQ(m_control->Connect(c.address, c.port, 7), kResultBadAddress);
        EXPECT_NE(lastError().find("无效"), std::string::npos) << lastError();
    }
}

TEST_F(NetDriverSiteTest, FaultsGiveResultAndTextWithinTheTimeout)
{
    SiteProcess site(path("data"), path("record.jsonl"));
    goOnDuty(site);
    // One second for every case below, so each call must end within 1500 ms, timed from just
    // before it.
    m_control->SetTimeout(1000);
    struct Case
    {
        const char* name;
        json fault;
        int32_t result;
        const char* text; // nullptr: LastError must be Null
    };
    // "times": 1, added below, limits each fault to one Welcome. A late reply of 3000 ms passes
    // the one-second limit and times out. A delay of 300 ms stays within it, so the garbage that
    // follows is still read and reported as a bad reply. The dropped connection's text ends in the
    // port, so only its start is compared.
    const Case cases[] = {
        {"code and text", {{"code", 7}, {"text", "设备故障"}}, 7, "设备故障"},
        {"code without text", {{"code", 9}, {"text", nullptr}}, 9, nullptr},
        {"reply late", {{"delay_ms", 3000}}, kResultTimeout, nullptr},
        {"connection dropped", {{"drop", true}}, kResultConnectionLost, "与通讯服务器的连接中断 127.0.0.1:"},
        {"garbage", {{"garbage", true}}, kResultBadReply, "通讯服务器的回复无法识别"},
        {"many megabytes", {{"huge", 32 * 1024 * 1024}}, kResultBadReply, "通讯服务器的回复过大"},
        {"late and then garbage", {{"delay_ms", 300}, {"garbage", true}}, kResultBadReply, "通讯服务器的回复无法识别"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["method"] = "Welcome";
        fault["times"] = 1;
        ASSERT_EQ(site.post("/test/fault", fault), 200);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(m_control->Welcome(0), c.result);
        EXPECT_LT(msSince(start), 1000 + 500);
        const OleVariant error = m_control->LastError();
        if (c.text) {
            ASSERT_FALSE(IsNull(error));
            EXPECT_TRUE(VariantText(error).startsWith(QString::fromUtf8(c.text))) << VariantText(error).toStdString();
        } else {
            EXPECT_TRUE(IsNull(error)) << VariantText(error).toStdString();
        }
        // The fault was for one call; the next one goes through on the same control.
        EXPECT_EQ(m_control->Welcome(0), 0) << lastError();
    }
}

// The site is started only to get a port, then stopped, so that port is known and has nothing
// listening.
TEST_F(NetDriverSiteTest, ConnectionRefusedIsAClearText)
{
    int port = 0;
    {
        SiteProcess site(path("data"), path("record.jsonl"));
        port = site.port();
    } // gone: nothing listens there any more
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), port, 7), kResultUnreachable);
    // A refused connection must fail at once rather than after the control's time-out.
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(lastError(), "无法连接通讯服务器 127.0.0.1:" + std::to_string(port));
}

TEST_F(NetDriverSiteTest, ServerThatNeverAnswersIsATimeout)
{
    // A socket that listens and never accepts: the connection completes in the kernel's
    // backlog, and then nothing ever comes back.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    // 500 ms, so the elapsed time must fall between 450 and 1000 ms: close to the time-out, not
    // far past it.
    m_control->SetTimeout(500);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), ntohs(address.sin_port), 7), kResultTimeout);
    const long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 500 + 500);
    // A time-out leaves LastError Null, while LastErrorText still gives a text for it.
    EXPECT_TRUE(IsNull(m_control->LastError()));
    EXPECT_EQ(LastErrorText(*m_control), QStringLiteral("设备响应超时"));
    close(listener);
}

TEST_F(NetDriverSiteTest, ServerGoneMidCall)
{
    SiteProcess site(path("data"), path("record.jsonl"));
    goOnDuty(site);
    // The fault delays the Appraise reply by 20 s and the time-out is 5 s. The site is killed
    // after 500 ms, so a result under 5000 ms means the driver noticed the closed connection
    // instead of waiting out its time-out.
    m_control->SetTimeout(5000);
    ASSERT_EQ(site.post("/test/fault", {{"method", "Appraise"}, {"delay_ms", 20000}}), 200);
    std::thread killer([&site] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        site.kill();
    });
    const Clock::time_point start = Clock::now();
    const int32_t result = m_control->Appraise(0);
    const long long elapsed = msSince(start);
    // Joined before the checks, so the thread has finished with `site` before anything else reads
    // it.
    killer.join();
    EXPECT_EQ(result, kResultConnectionLost);
    EXPECT_LT(elapsed, 5000);
    // port() still answers after kill(), because only the process id is cleared.
    EXPECT_EQ(lastError(), "与通讯服务器的连接中断 127.0.0.1:" + std::to_string(site.port()));
}

// A server that no longer knows the session (restarted without its data, or told to forget)
// answers code 3; the driver opens the session again, logs the staff member on again with the
// password it holds, and repeats the call.
TEST_F(NetDriverSiteTest, LostSessionIsOpenedAgainWithTheLogin)
{
    struct Case
    {
        const char* name;
        bool restart; // false: the same server forgets its sessions
    };
    for (const Case c : {Case{"restart on a fresh data folder", true}, Case{"sessions forgotten", false}}) {
        SCOPED_TRACE(c.name);
        // A folder per case, because the fixture's folder and control are shared by both loop
        // passes.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const auto at = [&dir](const char* name) { return dir.filePath(QString::fromLatin1(name)).toStdString(); };
        std::unique_ptr<SiteProcess> site = std::make_unique<SiteProcess>(at("data1"), at("first.jsonl"));
        goOnDuty(*site);
        ASSERT_EQ(m_control->Welcome(0), 0);
        if (c.restart) {
            SiteStart again;
            // The new site takes the same port, so the driver's stored address reaches it without
            // a new Connect.
            again.port = site->port();
            site.reset();
            // While the server is down, calls fail with a text and the control stays usable.
            EXPECT_EQ(m_control->Welcome(0), kResultUnreachable);
            // data2 is copied fresh from the template, so it knows nothing of the session opened
            // on data1.
            site = std::make_unique<SiteProcess>(at("data2"), at("second.jsonl"), again);
        } else {
            ASSERT_EQ(site->post("/test/forget-sessions", json::object()), 200);
        }
        // After a restart the record file is new and starts at 0. Otherwise only the calls made
        // after the forget are compared.
        const size_t before = c.restart ? 0 : site->calls().size();

        EXPECT_EQ(m_control->Welcome(0), 0) << lastError();
        EXPECT_EQ(m_control->Appraise(0), 0) << lastError();
        const std::vector<json> calls = site->calls();
        // The first Welcome is refused with code 3. The driver then sends Connect and Login
        // itself, repeats Welcome, and the following Appraise needs nothing more.
        EXPECT_EQ(methods(calls, before),
                  (std::vector<std::string>{"Welcome", "Connect", "Login", "Welcome", "Appraise"}));
        // Guards the two indexed reads below.
        ASSERT_GE(calls.size(), before + 3);
        EXPECT_EQ(calls[before + 1]["args"], json({{"dev", 7}}));
        EXPECT_EQ(calls[before + 2]["args"], json({{"login", kLogin}, {"password", "***"}}));
        EXPECT_EQ(site->rawRecord().find(kPasswordUtf8), std::string::npos);
        // Logout clears the held password before the second case logs on again on its own site.
        EXPECT_EQ(m_control->Logout(), 0);
    }
}

TEST_F(NetDriverSiteTest, AfterLogoutALostSessionDoesNotLogInAgain)
{
    std::unique_ptr<SiteProcess> site = startSite("data1", "first.jsonl");
    SiteStart again;
    again.port = site->port();
    goOnDuty(*site);
    // The driver no longer holds the password after Logout.
    EXPECT_EQ(m_control->Logout(), 0);
    site.reset();
    site = startSite("data2", "second.jsonl", again);
    EXPECT_EQ(m_control->Welcome(0), kNotOnDuty);
    // The refused Welcome leads to a new Connect and a repeated Welcome, but no Login. The
    // repeated Welcome is then refused as not on duty.
    EXPECT_EQ(methods(site->calls()), (std::vector<std::string>{"Welcome", "Connect", "Welcome"}));
}

TEST_F(NetDriverSiteTest, LogoutAfterALostSessionDoesNotLogInFirst)
{
    std::unique_ptr<SiteProcess> site = startSite("data1", "first.jsonl");
    SiteStart again;
    again.port = site->port();
    goOnDuty(*site);
    site.reset();
    site = startSite("data2", "second.jsonl", again);
    EXPECT_EQ(m_control->Logout(), 0) << lastError();
    // No Login in the record: Logout is repeated on the newly opened session and returns 0.
    EXPECT_EQ(methods(site->calls()), (std::vector<std::string>{"Logout", "Connect", "Logout"}));
}

TEST_F(NetDriverSiteTest, CrashAndRestartOnTheSameDataKeepTheSessionAndTheDuty)
{
    std::unique_ptr<SiteProcess> site = startSite("data", "first.jsonl");
    SiteStart again;
    again.port = site->port();
    goOnDuty(*site);
    ASSERT_EQ(m_control->Pause(0), 0) << lastError();
    // SIGKILL keeps nothing from being shut down in order; the new site reuses the same data
    // folder, and so its site.db, and the same port.
    site->kill();
    site = startSite("data", "second.jsonl", again);
    // Still on duty and still paused: nothing to open again.
    EXPECT_EQ(m_control->Appraise(0), kPaused);
    EXPECT_EQ(m_control->Resume(), 0) << lastError();
    EXPECT_EQ(m_control->Appraise(0), 0) << lastError();
    // second.jsonl holds only what happened after the restart, and it has no Connect or Login.
    EXPECT_EQ(methods(site->calls()), (std::vector<std::string>{"Appraise", "Resume", "Appraise"}));
}

TEST_F(NetDriverSiteTest, FaultFromTheCommandLine)
{
    SiteStart start;
    // The fault is given at start-up rather than posted to /test/fault, and it applies to Login.
    start.extra = {"--fault", R"({"method":"Login","code":12,"text":"工号已在其他窗口登录"})"};
    SiteProcess site(path("data"), path("record.jsonl"), start);
    ASSERT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), site.port(), 7), 0);
    // The site's code 12 comes back unchanged as the result, and its text comes back as LastError.
    EXPECT_EQ(m_control->Login(QString::fromLatin1(kLogin), kPassword), 12);
    EXPECT_EQ(lastError(), "工号已在其他窗口登录");
    // Not on duty after a refused login: the device still says so.
    EXPECT_EQ(m_control->Welcome(0), kNotOnDuty);
    EXPECT_EQ(site.rawRecord().find(kPasswordUtf8), std::string::npos);
}

TEST_F(NetDriverSiteTest, WhatTheDeviceSays)
{
    SiteProcess site(path("data"), path("record.jsonl"));
    goOnDuty(site);
    ASSERT_EQ(m_control->Welcome(0), 0);
    // Notice mode 0 adds no Speak event. Modes 1 and 2 speak their text unchanged, even when it
    // starts like an option.
    ASSERT_EQ(m_control->Notice(0, QStringLiteral("只显示")), 0);    // display only: nothing spoken
    ASSERT_EQ(m_control->Notice(1, QStringLiteral("-v 请排队")), 0); // an option-like text stays text
    ASSERT_EQ(m_control->Notice(2, QStringLiteral("暂停办理")), 0);  // shown and spoken
    ASSERT_EQ(m_control->Appraise(0), 0);

    std::vector<std::string> spoken;
    for (const json& line : site.events("Speak")) {
        EXPECT_EQ(line["dev"], 7) << line.dump();
        spoken.push_back(line["text"]);
    }
    // The first and last texts are the ones Welcome and Appraise make the device speak, in call
    // order around the notices.
    EXPECT_EQ(spoken, (std::vector<std::string>{"欢迎光临", "-v 请排队", "暂停办理", "请您对本次服务做出评价"}))
        << site.rawRecord();
}

TEST(SiteCommandLineTest, HelpListsTheOptionsTheTestsUse)
{
    // A folder of its own, because command() always appends --data with a folder.
    char folder[] = "/tmp/vantrel-site-help-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const SiteCommandResult help = SiteProcess::command({"--help"}, folder);
    // rmdir removes the folder only if it is empty.
    rmdir(folder);
    EXPECT_EQ(help.status, 0) << help.output;
    for (const char* option :
         {"--port", "--bind", "--data", "--record", "--test-hooks", "--open-devices", "--fault", "--help"})
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
}

} // namespace
