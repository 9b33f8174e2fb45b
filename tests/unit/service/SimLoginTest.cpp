#include "QtPrinters.h"
#include "RawHttpServer.h"

#include "service/ClientInterface.h"
#include "service/HeadPhotoClient.h"
#include "service/SoapFault.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace {

// vantrel-sim --headless on a free loopback port, for the length of one test.
class Sim
{
public:
    explicit Sim(const std::vector<std::string>& extra = {})
    {
        m_port = RawHttpServer::unusedPort();
        int out[2];
        if (::pipe(out) != 0)
            return;
        std::vector<std::string> args = {VANTREL_SIM_BINARY, "--headless", "--port", std::to_string(m_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Bounded wait for the ready line.
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen.find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, std::size_t(n));
        }
        m_ready = seen.find("ready") != std::string::npos;
        m_out = out[0];
    }
    ~Sim()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                ::usleep(50'000);
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    bool ready() const { return m_ready; }
    QString wsdl() const { return QStringLiteral("http://127.0.0.1:%1/API/ClientInterface.asmx?WSDL").arg(m_port); }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
    bool m_ready = false;
};

class SimLogin : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        RegisterClientInterface();
        for (const char* v : {"http_proxy", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
    }
};

} // namespace

TEST_F(SimLogin, DemoAccountThroughTheDescription)
{
    Sim sim;
    ASSERT_TRUE(sim.ready());
    const auto staff =
        GetClientInterfaceSoap(true, sim.wsdl())->ClientLogin(3, QStringLiteral("demo"), QStringLiteral("demo123"));
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->st_vCode, QStringLiteral("A1024"));
    EXPECT_EQ(staff->st_vName, QStringLiteral("张伟"));
    EXPECT_EQ(staff->sDeptName, QStringLiteral("个人业务部"));
    EXPECT_TRUE(staff->st_vPassword.isEmpty());
    ASSERT_TRUE(staff->st_dAddTime.has_value());
    EXPECT_EQ(staff->st_vPhotoUrl, QStringLiteral("http://127.0.0.1:%1/photos/A1024.jpg").arg(sim.port()));

    HeadPhotoClient photos;
    EXPECT_FALSE(photos.Fetch(staff->st_vPhotoUrl).isNull());
}

TEST_F(SimLogin, WrongPasswordAndDisabledAccount)
{
    Sim sim;
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(
        GetClientInterfaceSoap(true, sim.wsdl())->ClientLogin(1, QStringLiteral("demo"), QStringLiteral("demo12")),
        nullptr);
    EXPECT_EQ(GetClientInterfaceSoap(true, sim.wsdl())->ClientLogin(1, QStringLiteral("nobody"), QString()), nullptr);
    try {
        GetClientInterfaceSoap(true, sim.wsdl())->ClientLogin(1, QStringLiteral("lisi"), QStringLiteral("lisi123"));
        FAIL() << "a disabled account logged on";
    } catch (const SoapFault& f) {
        EXPECT_EQ(f.message(), QStringLiteral("账号已停用，请联系管理员"));
        EXPECT_EQ(f.faultCode(), QStringLiteral("soap:Server"));
    }
    EXPECT_TRUE(GetClientInterfaceSoap(true, sim.wsdl())->SendAction(1, QStringLiteral("x"), QStringLiteral("y")));
}

TEST_F(SimLogin, StaffFromAFile)
{
    const std::string dir = testing::TempDir();
    const std::string file = dir + "/staff-test.jsonl";
    {
        std::ofstream out(file);
        out << "# login list for the test\n\n"
            << R"({"login": "zhao", "password": "p&<1", "code": "B7", "name": "赵敏", "dept": "运营部"})"
            << "\n"
            << R"({"login": "qian", "password": "x", "disabled": true})"
            << "\n";
    }
    Sim sim({"--staff", file});
    ASSERT_TRUE(sim.ready());
    const auto staff =
        GetClientInterfaceSoap(true, sim.wsdl())->ClientLogin(1, QStringLiteral("zhao"), QStringLiteral("p&<1"));
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->st_vName, QStringLiteral("赵敏"));
    EXPECT_EQ(staff->sDeptName, QStringLiteral("运营部"));
    EXPECT_EQ(
        GetClientInterfaceSoap(true, sim.wsdl())->ClientLogin(1, QStringLiteral("demo"), QStringLiteral("demo123")),
        nullptr);
    EXPECT_THROW(GetClientInterfaceSoap(true, sim.wsdl())->ClientLogin(1, QStringLiteral("qian"), QStringLiteral("x")),
                 SoapFault);
    HeadPhotoClient photos;
    EXPECT_FALSE(photos.Fetch(staff->st_vPhotoUrl).isNull());
}
