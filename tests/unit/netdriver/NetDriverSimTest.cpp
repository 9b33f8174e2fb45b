// The reference driver, loaded as the terminal loads it, against the real vantrel-sim.
#include "SimProcess.h"

#include "device/OrvoAppraise.h"
#include "device/netdriver/DeviceProtocol.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace DeviceProtocol;
using nlohmann::json;

namespace {

// The non-ASCII characters test the password's encoding; kPasswordUtf8 holds its UTF-8 bytes,
// which are searched for in each raw record to show the password never appears there.
const QString kPassword = QStringLiteral("S3cret-口令!");
const std::string kPasswordUtf8 = kPassword.toStdString();

class NetDriverSimTest : public ::testing::Test
{
protected:
    // The driver path is placed in the environment before TOrvoAppraise::Create, overwriting any
    // existing value. The 1000 ms timeout is the bound the fault tests measure against.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        setenv("VANTREL_EVALUATOR", VANTREL_DRIVER_FILE, 1);
        m_control = TOrvoAppraise::Create();
        m_control->SetTimeout(1000);
        m_control->SetWaitAppTimeOut(30);
    }

    // Records live in the fixture's temporary directory and are removed with it.
    std::string recordPath(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)).toStdString(); }

    // Connect and Login against sim, both expected to work.
    void goOnDuty(SimProcess& sim)
    {
        ASSERT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), sim.port(), 7), 0) << lastError();
        ASSERT_EQ(m_control->Login(QStringLiteral("zhang"), kPassword), 0) << lastError();
    }

    // LastError converted to std::string, for failure messages and for comparing with literals.
    std::string lastError() { return VariantText(m_control->LastError()).toStdString(); }

    // Method names in record order; reading a "method" that is not a string throws.
    static std::vector<std::string> methods(const std::vector<json>& calls)
    {
        std::vector<std::string> names;
        for (const json& call : calls)
            names.push_back(call["method"]);
        return names;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TOrvoAppraise> m_control;
};

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock changes do not distort measured durations.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The sim records each call with its method, its args and the device number. The password must
// arrive masked as "***", and Appraise must carry the waitAppTimeOut of 45 set just before.
TEST_F(NetDriverSimTest, EveryMethodArrivesWithItsArguments)
{
    SimProcess sim(recordPath("record.jsonl"));
    m_control->SetWaitAppTimeOut(45);
    goOnDuty(sim);
    EXPECT_EQ(m_control->Welcome(0), 0) << lastError();
    EXPECT_EQ(m_control->Appraise(0), 0) << lastError();
    EXPECT_EQ(m_control->Notice(2, QStringLiteral("今天下午三点停止办理业务")), 0) << lastError();
    EXPECT_EQ(m_control->Notice(1, QStringLiteral("请排队")), 0) << lastError();
    EXPECT_EQ(m_control->Pause(0), 0) << lastError();
    EXPECT_EQ(m_control->Resume(), 0) << lastError();
    EXPECT_EQ(m_control->Logout(), 0) << lastError();

    const std::vector<json> calls = sim.calls();
    const std::vector<std::pair<std::string, json>> expected = {
        {"Connect", {{"dev", 7}}},
        {"Login", {{"login", "zhang"}, {"password", "***"}}},
        {"Welcome", {{"arg", 0}}},
        {"Appraise", {{"arg", 0}, {"waitAppTimeOut", 45}}},
        {"Notice", {{"mode", 2}, {"text", "今天下午三点停止办理业务"}}},
        {"Notice", {{"mode", 1}, {"text", "请排队"}}},
        {"Pause", {{"arg", 0}}},
        {"Resume", json::object()},
        {"Logout", json::object()},
    };
    // Sizes are asserted first so the indexing below stays in range.
    ASSERT_EQ(calls.size(), expected.size()) << sim.rawRecord();
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["method"], expected[i].first);
        EXPECT_EQ(calls[i]["args"], expected[i].second) << calls[i].dump();
        EXPECT_EQ(calls[i]["dev"], 7) << calls[i].dump();
    }
    EXPECT_EQ(sim.rawRecord().find(kPasswordUtf8), std::string::npos);
}

TEST_F(NetDriverSimTest, DeviceRulesComeBackAsResultAndText)
{
    SimProcess sim(recordPath("record.jsonl"));
    // Each device rule is returned as a result code with a LastError text: before Connect, after
    // Connect without Login, while paused, and for Notice mode 5.
    EXPECT_EQ(m_control->Welcome(0), kResultNotConnected);
    EXPECT_EQ(lastError(), "尚未连接通讯服务器");

    ASSERT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), sim.port(), 7), 0) << lastError();
    EXPECT_EQ(m_control->Appraise(0), kNotOnDuty);
    EXPECT_EQ(lastError(), "尚未登录，请先登录");
    ASSERT_EQ(m_control->Login(QStringLiteral("zhang"), kPassword), 0);
    ASSERT_EQ(m_control->Pause(0), 0);
    EXPECT_EQ(m_control->Appraise(0), kPaused);
    EXPECT_EQ(lastError(), "暂停服务中，不能邀请评价");
    EXPECT_EQ(m_control->Notice(5, QStringLiteral("x")), kBadRequest);
    EXPECT_EQ(lastError(), "播报方式无效");
    EXPECT_EQ(m_control->Resume(), 0);
    EXPECT_EQ(m_control->Appraise(0), 0);

    // The customer rates; the sim records it with the staff member on duty.
    EXPECT_EQ(sim.post("/sim/rate", {{"dev", 7}, {"rating", 2}}), 200);
    EXPECT_EQ(sim.post("/sim/rate", {{"dev", 7}, {"rating", 2}}), 400); // the prompt is over
    bool rated = false;
    // Each Rating event overwrites rated, so the last such event decides the result.
    for (const json& line : sim.records())
        if (line.value("event", "") == "Rating")
            rated = line["login"] == "zhang" && line["rating"] == 2 && line["ratingText"] == "满意" && line["dev"] == 7;
    EXPECT_TRUE(rated) << sim.rawRecord();
}

TEST_F(NetDriverSimTest, UnusableAddressesFailWithoutSendingAnything)
{
    struct Case
    {
        QString address;
        int port;
    };
    // The cases are a path and query in the address, a space, an empty address, and ports 0 and
    // 70000 (above 65535). No sim runs in this test, and each case must be rejected as
    // kResultBadAddress.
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

TEST_F(NetDriverSimTest, FaultsGiveResultAndTextWithinTheTimeout)
{
    SimProcess sim(recordPath("record.jsonl"));
    goOnDuty(sim);
    struct Case
    {
        const char* name;
        json fault;
        int32_t result;
        const char* text; // nullptr: LastError must be Null
    };
    // Each fault is posted for Welcome with times 1, so only the next Welcome gets it. A 3000 ms
    // delay passes the 1000 ms timeout and gives kResultTimeout with a Null LastError, while a 300
    // ms delay stays inside it and the garbage that follows decides the result. The
    // dropped-connection text is matched as a prefix because the port follows it.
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
        ASSERT_EQ(sim.post("/sim/fault", fault), 200);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(m_control->Welcome(0), c.result);
        // Every case, including the late and the 32 MiB reply, must end within the timeout plus
        // 500 ms of slack.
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

TEST_F(NetDriverSimTest, ConnectionRefusedIsAClearText)
{
    // The port of a sim that is already gone, so Connect meets a refusal; this relies on nothing
    // else binding that port in the meantime.
    int port = 0;
    {
        SimProcess sim(recordPath("record.jsonl"));
        port = sim.port();
    } // gone: nothing listens there any more
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), port, 7), kResultUnreachable);
    // A refusal must be reported well before any timeout, with the address and port in the text.
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(lastError(), "无法连接通讯服务器 127.0.0.1:" + std::to_string(port));
}

TEST_F(NetDriverSimTest, ServerThatNeverAnswersIsATimeout)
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
    // The address was bound with port 0, so the kernel chose a port; getsockname reads it back.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    // With a 500 ms timeout, the elapsed time must fall between 450 and 1000 ms.
    m_control->SetTimeout(500);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), ntohs(address.sin_port), 7), kResultTimeout);
    const long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 500 + 500);
    // LastError stays Null for a timeout, while LastErrorText still gives the timeout text.
    EXPECT_TRUE(IsNull(m_control->LastError()));
    EXPECT_EQ(LastErrorText(*m_control), QStringLiteral("设备响应超时"));
    close(listener);
}

TEST_F(NetDriverSimTest, ServerGoneMidCall)
{
    SimProcess sim(recordPath("record.jsonl"));
    goOnDuty(sim);
    m_control->SetTimeout(5000);
    // Appraise is held for 20 s against a 5 s timeout, and the sim is killed after 500 ms. The
    // call must end with kResultConnectionLost before the timeout would.
    ASSERT_EQ(sim.post("/sim/fault", {{"method", "Appraise"}, {"delay_ms", 20000}}), 200);
    std::thread killer([&sim] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sim.kill();
    });
    const Clock::time_point start = Clock::now();
    const int32_t result = m_control->Appraise(0);
    const long long elapsed = msSince(start);
    // Joined before checking, so the thread is done before sim is used again.
    killer.join();
    EXPECT_EQ(result, kResultConnectionLost);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(lastError(), "与通讯服务器的连接中断 127.0.0.1:" + std::to_string(sim.port()));
}

TEST_F(NetDriverSimTest, ServerRestartReopensSessionAndLogin)
{
    std::unique_ptr<SimProcess> sim = std::make_unique<SimProcess>(recordPath("first.jsonl"));
    const int port = sim->port();
    goOnDuty(*sim);
    ASSERT_EQ(m_control->Welcome(0), 0);
    sim.reset();

    // While the server is down, calls fail with a text and the control stays usable.
    EXPECT_EQ(m_control->Welcome(0), kResultUnreachable);

    // The second sim reuses the first port, so the control's address stays valid across the
    // restart.
    sim = std::make_unique<SimProcess>(recordPath("second.jsonl"), port);
    EXPECT_EQ(m_control->Welcome(0), 0) << lastError();
    EXPECT_EQ(m_control->Appraise(0), 0) << lastError();
    const std::vector<json> calls = sim->calls();
    // The first Welcome names a session the new server does not know; then the session and
    // the staff member's login are opened again and the Welcome repeated.
    EXPECT_EQ(methods(calls), (std::vector<std::string>{"Welcome", "Connect", "Login", "Welcome", "Appraise"}));
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1]["args"], json({{"dev", 7}}));
    EXPECT_EQ(calls[2]["args"], json({{"login", "zhang"}, {"password", "***"}}));
    EXPECT_EQ(sim->rawRecord().find(kPasswordUtf8), std::string::npos);

    // After Logout the driver no longer holds the password: a restart then does not log in again.
    EXPECT_EQ(m_control->Logout(), 0);
    sim = std::make_unique<SimProcess>(recordPath("third.jsonl"), port);
    // After Logout the driver reconnects but has no password to log in with, so Welcome gets
    // kNotOnDuty.
    EXPECT_EQ(m_control->Welcome(0), kNotOnDuty);
    EXPECT_EQ(methods(sim->calls()), (std::vector<std::string>{"Welcome", "Connect", "Welcome"}));
}

TEST_F(NetDriverSimTest, LogoutAfterRestartDoesNotLogInFirst)
{
    std::unique_ptr<SimProcess> sim = std::make_unique<SimProcess>(recordPath("first.jsonl"));
    const int port = sim->port();
    goOnDuty(*sim);
    sim.reset();
    sim = std::make_unique<SimProcess>(recordPath("second.jsonl"), port);
    EXPECT_EQ(m_control->Logout(), 0) << lastError();
    // Logout after a restart reopens the session but skips Login before repeating the Logout.
    EXPECT_EQ(methods(sim->calls()), (std::vector<std::string>{"Logout", "Connect", "Logout"}));
}

} // namespace

namespace {

TEST_F(NetDriverSimTest, FaultFromTheCommandLine)
{
    // The fault is given at sim start as JSON through --fault, so the first Login returns code 12
    // with the fault's text.
    SimProcess sim(recordPath("record.jsonl"), 0,
                   {"--fault", R"({"method":"Login","code":12,"text":"工号已在其他窗口登录"})"});
    ASSERT_EQ(m_control->Connect(QStringLiteral("127.0.0.1"), sim.port(), 7), 0);
    EXPECT_EQ(m_control->Login(QStringLiteral("zhang"), kPassword), 12);
    EXPECT_EQ(lastError(), "工号已在其他窗口登录");
    // Not on duty after a refused login: the device still says so.
    EXPECT_EQ(m_control->Welcome(0), kNotOnDuty);
    // The password stays out of the record even for a refused Login.
    EXPECT_EQ(sim.rawRecord().find(kPasswordUtf8), std::string::npos);
}

TEST_F(NetDriverSimTest, UtterancesGoToTheAudioFolder)
{
    // Skipped unless /usr/bin/espeak-ng exists and is executable.
    if (access("/usr/bin/espeak-ng", X_OK) != 0)
        GTEST_SKIP() << "espeak-ng is not installed";
    const std::string audio = m_dir.filePath(QStringLiteral("audio")).toStdString();
    SimProcess sim(recordPath("record.jsonl"), 0, {"--audio-dir", audio});
    goOnDuty(sim);
    ASSERT_EQ(m_control->Welcome(0), 0);
    ASSERT_EQ(m_control->Notice(0, QStringLiteral("只显示")), 0);    // display only: nothing spoken
    ASSERT_EQ(m_control->Notice(1, QStringLiteral("-v 请排队")), 0); // an option-like text stays text

    std::vector<json> spoken;
    // Polls up to 200 rounds of 100 ms, re-reading the records each round until two Speak events
    // appear.
    for (int i = 0; i < 200 && spoken.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        spoken.clear();
        for (const json& line : sim.records())
            if (line.value("event", "") == "Speak")
                spoken.push_back(line);
    }
    ASSERT_EQ(spoken.size(), 2u) << sim.rawRecord();
    // Notice mode 0 speaks nothing, so the two utterances come from Welcome and the mode-1 Notice,
    // in that order.
    EXPECT_EQ(spoken[0]["text"], "欢迎光临");
    EXPECT_EQ(spoken[1]["text"], "-v 请排队");
    for (const json& line : spoken) {
        EXPECT_TRUE(line["ok"].get<bool>()) << line.dump();
        FILE* wav = std::fopen(line["file"].get<std::string>().c_str(), "rb");
        ASSERT_NE(wav, nullptr) << line.dump();
        char magic[4] = {};
        EXPECT_EQ(std::fread(magic, 1, 4, wav), 4u);
        std::fclose(wav);
        // Each file must begin with the four bytes "RIFF".
        EXPECT_EQ(std::string(magic, 4), "RIFF");
    }
}

TEST(SimCommandLineTest, HelpListsEveryOption)
{
    // Runs the sim with --help, reads all of its output, requires exit status 0 from pclose, and
    // checks that each option name appears.
    FILE* pipe = popen(VANTREL_SIM " --help", "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    for (const char* option :
         {"--headless", "--port", "--bind", "--record", "--staff", "--audio-dir", "--fault", "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

} // namespace
