#include "QtPrinters.h"
#include "RawHttpServer.h"
#include "WsdlFixtures.h"

#include "service/ClientInterface.h"
#include "service/SoapFault.h"
#include "service/THTTPRIO.h"

#include "common/AppError.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// A made-up password; the tests check that it never shows up in an error text.
const QString kPassword = QStringLiteral("pw-7f3a!");

const std::string kXml = "Content-Type: text/xml; charset=utf-8";

std::string descriptionReply(const std::string& location)
{
    return RawHttpServer::reply("HTTP/1.1 200 OK", {kXml}, aspNetDescription(location));
}

std::string soapReply(const std::string& status, const std::string& body, const std::string& type = kXml)
{
    return RawHttpServer::reply(status, {type},
                                "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                                "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
                                    body + "</soap:Body></soap:Envelope>");
}

const std::string kStaffBody = "<ClientLoginResponse xmlns=\"http://tempuri.org/\"><ClientLoginResult><id>3</id>"
                               "<st_vCode>A1024</st_vCode><st_vName>张伟</st_vName></ClientLoginResult>"
                               "</ClientLoginResponse>";

std::string endpointOf(const RawHttpServer& s)
{
    return s.url("/API/ClientInterface.asmx");
}
QString wsdlOf(const RawHttpServer& s)
{
    return QString::fromStdString(s.url("/API/ClientInterface.asmx?WSDL"));
}

// The message of the failure of one login, checked for the password on the way.
QString loginError(const QString& wsdl, THTTPRIO* rio = nullptr)
{
    try {
        GetClientInterfaceSoap(true, wsdl, rio)->ClientLogin(1, QStringLiteral("demo"), kPassword);
    } catch (const AppError& e) {
        EXPECT_FALSE(e.message().contains(kPassword));
        return e.message();
    }
    return QStringLiteral("<no error>");
}

class SoapHttp : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        RegisterClientInterface();
        RawHttpServer::bypassProxies();
    }
    void TearDown() override { SetCredentialsPrompt({}); }
};

} // namespace

TEST_F(SoapHttp, LoginSendsExactlyTheseMessages)
{
    // The description names another server: the POST goes there, not to where the description came from.
    RawHttpServer real({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    RawHttpServer site({descriptionReply(endpointOf(real)), soapReply("HTTP/1.1 200 OK", kStaffBody)});
    auto intf = GetClientInterfaceSoap(true, wsdlOf(site));
    const auto staff = intf->ClientLogin(-7, QStringLiteral("demo"), QStringLiteral("a<b"));
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->id, 3);
    EXPECT_EQ(staff->st_vName, QStringLiteral("张伟"));

    const auto siteRequests = site.requests();
    ASSERT_EQ(siteRequests.size(), 1u);
    const std::string host = "127.0.0.1:" + std::to_string(site.port());
    EXPECT_EQ(siteRequests[0], "GET /API/ClientInterface.asmx?WSDL HTTP/1.1\r\nHost: " + host +
                                   "\r\nUser-Agent: Borland SOAP 1.2\r\nAccept: */*\r\nCache-Control: no-cache\r\n"
                                   "Pragma: no-cache\r\n\r\n");
    const auto posts = real.requests();
    ASSERT_EQ(posts.size(), 1u);
    const std::string envelope =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<SOAP-ENV:Body><ClientLogin xmlns=\"http://tempuri.org/\"><DevID>-7</DevID><UserID>demo</UserID>"
        "<UserPSW>a&lt;b</UserPSW></ClientLogin></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    EXPECT_EQ(posts[0], "POST /API/ClientInterface.asmx HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(real.port()) +
                            "\r\nUser-Agent: Borland SOAP 1.2\r\nSOAPAction: \"http://tempuri.org/ClientLogin\"\r\n"
                            "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                            std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
}

TEST_F(SoapHttp, EveryProxyFetchesTheDescriptionOnceAtItsFirstCall)
{
    RawHttpServer post({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    RawHttpServer site({descriptionReply(endpointOf(post))});
    auto first = GetClientInterfaceSoap(true, wsdlOf(site));
    EXPECT_EQ(site.connections(), 0);
    ASSERT_NE(first->ClientLogin(1, QStringLiteral("demo"), kPassword), nullptr);
    ASSERT_NE(first->ClientLogin(1, QStringLiteral("demo"), kPassword), nullptr);
    EXPECT_EQ(site.requests().size(), 1u);
    ASSERT_NE(GetClientInterfaceSoap(true, wsdlOf(site))->ClientLogin(1, QStringLiteral("demo"), kPassword), nullptr);
    EXPECT_EQ(site.requests().size(), 2u);
    EXPECT_EQ(post.requests().size(), 3u);
}

// A proxy may share the parsed description of an earlier one only while the server sends the same
// bytes: a description that changes at the same address sends the next login where it now says.
TEST_F(SoapHttp, EveryProxyFollowsTheDescriptionAsItIsNow)
{
    RawHttpServer before({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    RawHttpServer after({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    RawHttpServer site({descriptionReply(endpointOf(before)), descriptionReply(endpointOf(before)),
                        descriptionReply(endpointOf(after))});
    for (int login = 0; login < 3; ++login)
        ASSERT_NE(GetClientInterfaceSoap(true, wsdlOf(site))->ClientLogin(1, QStringLiteral("demo"), kPassword),
                  nullptr);
    EXPECT_EQ(site.requests().size(), 3u);
    EXPECT_EQ(before.requests().size(), 2u);
    EXPECT_EQ(after.requests().size(), 1u);
}

TEST_F(SoapHttp, ReplyFailures)
{
    struct Case
    {
        const char* name;
        std::string reply;
        QString error; // %1 (or %3 when the text has %1 of its own): the endpoint
    };
    const std::vector<Case> cases = {
        {"404", RawHttpServer::reply("HTTP/1.1 404 Not Found", {"Content-Type: text/html"}, "<html/>"),
         QStringLiteral("Not Found (404) - '%1'")},
        {"302 not followed", RawHttpServer::reply("HTTP/1.1 302 Found", {"Location: http://127.0.0.1:1/"}, ""),
         QStringLiteral("Found (302) - '%1'")},
        // The reason phrase is the server's text, taken as it stands.
        {"reason phrase with place markers", RawHttpServer::reply("HTTP/1.1 502 Bad %2 Gateway %1", {}, ""),
         QStringLiteral("Bad %2 Gateway %1 (502) - '%3'")},
        {"no reason phrase", RawHttpServer::reply("HTTP/1.1 503 ", {}, ""),
         QStringLiteral("Service Unavailable (503) - '%1'")},
        {"500 fault",
         soapReply("HTTP/1.1 500 Internal Server Error",
                   "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>账号已停用</faultstring>"
                   "</soap:Fault>"),
         QStringLiteral("账号已停用")},
        {"text/html", soapReply("HTTP/1.1 200 OK", kStaffBody, "Content-Type: TEXT/HTML"),
         QStringLiteral("Received content of invalid Content-Type setting: TEXT/HTML - SOAP expects \"text/xml\"")},
        {"text/plain", soapReply("HTTP/1.1 200 OK", kStaffBody, "Content-Type: text/plain"),
         QStringLiteral("Received content of invalid Content-Type setting: text/plain - SOAP expects \"text/xml\"")},
        {"text/html with charset",
         RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: text/html; charset=utf-8"}, "<html><br></html>"),
         QStringLiteral("Opening and ending tag mismatch: br line 1 and html")},
        {"empty 200", RawHttpServer::reply("HTTP/1.1 200 OK", {kXml}, ""), QStringLiteral("Document is empty")},
    };
    for (const Case& c : cases) {
        RawHttpServer post({c.reply});
        RawHttpServer site({descriptionReply(endpointOf(post))});
        const QString endpoint = QString::fromStdString(endpointOf(post));
        QString expected = c.error;
        if (expected.contains(QLatin1String("%3")))
            expected.replace(QLatin1String("%3"), endpoint);
        else if (expected.contains(QLatin1String("%1")))
            expected = expected.arg(endpoint);
        EXPECT_EQ(loginError(wsdlOf(site)), expected) << c.name;
    }
    // A fault keeps its other parts for whoever looks closer.
    RawHttpServer post({soapReply("HTTP/1.1 500 Internal Server Error",
                                  "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>x</faultstring>"
                                  "<detail><a/></detail></soap:Fault>")});
    try {
        GetClientInterfaceSoap(false, QString::fromStdString(endpointOf(post)))->ClientLogin(1, {}, {});
        FAIL();
    } catch (const SoapFault& f) {
        EXPECT_EQ(f.faultCode(), QStringLiteral("soap:Client"));
        EXPECT_EQ(f.detail(), QByteArray("<detail><a/></detail>"));
    }
}

TEST_F(SoapHttp, CredentialsInAddressesNeverReachAnErrorText)
{
    const std::string dead = "127.0.0.1:" + std::to_string(RawHttpServer::unusedPort());
    RawHttpServer notFound({RawHttpServer::reply("HTTP/1.1 404 Not Found", {}, "")});
    const std::string withUser = "http://clerk:s3cr3t@127.0.0.1:" + std::to_string(notFound.port());
    RawHttpServer otherScheme({descriptionReply("ftp://clerk:s3cr3t@127.0.0.1/API/ClientInterface.asmx")});
    RawHttpServer deadEndpoint({descriptionReply("http://clerk:s3cr3t@" + dead + "/API/ClientInterface.asmx")});
    RawHttpServer notFoundEndpoint({descriptionReply(withUser + "/API/ClientInterface.asmx")});
    const std::pair<const char*, QString> cases[] = {
        {"description unreachable",
         QStringLiteral("http://clerk:s3cr3t@%1/API/ClientInterface.asmx?WSDL").arg(QString::fromStdString(dead))},
        {"description 404", QString::fromStdString(withUser + "/API/ClientInterface.asmx?WSDL")},
        {"endpoint of another scheme", wsdlOf(otherScheme)},
        {"endpoint unreachable", wsdlOf(deadEndpoint)},
        {"endpoint 404", wsdlOf(notFoundEndpoint)},
    };
    for (const auto& [name, wsdl] : cases) {
        const QString error = loginError(wsdl);
        EXPECT_NE(error, QStringLiteral("<no error>")) << name;
        EXPECT_FALSE(error.contains(QLatin1String("s3cr3t")) || error.contains(QLatin1String("clerk")))
            << name << ": " << error.toStdString();
    }
}

TEST_F(SoapHttp, DescriptionFailures)
{
    const int closed = RawHttpServer::unusedPort();
    const QString refused = QStringLiteral("http://127.0.0.1:%1/API/ClientInterface.asmx?WSDL").arg(closed);
    const QString message = loginError(refused);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Unable to load WSDL File/Location: %1.  Error [Couldn't connect to "
                                                  "server: Failed to connect to 127.0.0.1 port %2")
                                       .arg(refused)
                                       .arg(closed)))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral(" (Connection refused) - URL:%1 - SOAPAction:\"\"]").arg(refused)))
        << message.toStdString();

    RawHttpServer missing({RawHttpServer::reply("HTTP/1.1 404 Not Found", {}, "")});
    EXPECT_EQ(loginError(wsdlOf(missing)), QStringLiteral("Unable to load WSDL File/Location: %1.  Error [Not Found "
                                                          "(404) - '%1']")
                                               .arg(wsdlOf(missing)));
    RawHttpServer empty({RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: text/html"}, "")});
    EXPECT_EQ(loginError(wsdlOf(empty)),
              QStringLiteral("Unable to load WSDL File/Location: %1.  Error [Empty document]").arg(wsdlOf(empty)));

    RawHttpServer noPort({RawHttpServer::reply("HTTP/1.1 200 OK", {kXml},
                                               "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\"/>")});
    EXPECT_EQ(loginError(wsdlOf(noPort)), QStringLiteral("Unable to retrieve the URL endpoint for Service/Port "
                                                         "'ClientInterface'/'ClientInterfaceSoap' from WSDL '%1'")
                                              .arg(wsdlOf(noPort)));
    RawHttpServer ftp({descriptionReply("ftp://127.0.0.1/x")});
    EXPECT_EQ(loginError(wsdlOf(ftp)),
              QStringLiteral("Invalid url 'ftp://127.0.0.1/x' - only supports 'http' and 'https' schemes"));
    RawHttpServer file({descriptionReply("file:///etc/passwd")});
    EXPECT_EQ(loginError(wsdlOf(file)),
              QStringLiteral("Invalid url 'file:///etc/passwd' - only supports 'http' and 'https' schemes"));
}

TEST_F(SoapHttp, UrlModeChecksTheSchemeAtOnce)
{
    EXPECT_THROW(
        {
            try {
                GetClientInterfaceSoap(false, QStringLiteral("ftp://h/x"));
            } catch (const AppError& e) {
                EXPECT_EQ(e.message(),
                          QStringLiteral("Invalid url 'ftp://h/x' - only supports 'http' and 'https' schemes"));
                throw;
            }
        },
        AppError);
    RawHttpServer post({soapReply("HTTP/1.1 200 OK", "<SendActionResponse><SendActionResult>true</SendActionResult>"
                                                     "</SendActionResponse>")});
    EXPECT_TRUE(GetClientInterfaceSoap(false, QString::fromStdString(endpointOf(post)))
                    ->SendAction(2, QStringLiteral("c"), QString()));
    const auto requests = post.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("SOAPAction: \"http://tempuri.org/SendAction\"\r\n"), std::string::npos);
    EXPECT_NE(
        requests[0].find("<SendAction xmlns=\"http://tempuri.org/\"><DevID>2</DevID><CmdStr>c</CmdStr><CmdPack/>"),
        std::string::npos);
}

TEST_F(SoapHttp, DescriptionDecidesActionAndNamespace)
{
    RawHttpServer post({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    RawHttpServer site({RawHttpServer::reply(
        "HTTP/1.1 200 OK", {kXml}, aspNetDescription(endpointOf(post), "soapAction=\"\"", "namespace=\"urn:n\""))});
    ASSERT_NE(GetClientInterfaceSoap(true, wsdlOf(site))->ClientLogin(1, QStringLiteral("u"), kPassword), nullptr);
    const std::string sent = post.requests().at(0);
    EXPECT_NE(sent.find("\r\nSOAPAction: \"\"\r\n"), std::string::npos);
    EXPECT_NE(sent.find("<ClientLogin xmlns=\"urn:n\">"), std::string::npos);
}

TEST_F(SoapHttp, CredentialsOnChallenge)
{
    const std::string challenge =
        RawHttpServer::reply("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"staff\""}, "");
    RawHttpServer post({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    RawHttpServer site({challenge, descriptionReply(endpointOf(post))});
    std::vector<CredentialsRequest> asked;
    SetCredentialsPrompt([&](const CredentialsRequest& r, QString& user, QString& password) {
        asked.push_back(r);
        user = QStringLiteral("op");
        password = QStringLiteral("door");
        return true;
    });
    ASSERT_NE(GetClientInterfaceSoap(true, wsdlOf(site))->ClientLogin(1, QStringLiteral("u"), kPassword), nullptr);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].realm, QStringLiteral("staff"));
    EXPECT_EQ(asked[0].url, wsdlOf(site));
    EXPECT_FALSE(asked[0].proxy);
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("Authorization:"), std::string::npos);
    EXPECT_NE(requests[1].find("\r\nAuthorization: Basic b3A6ZG9vcg==\r\n"), std::string::npos); // op:door

    // What was entered for the description's server is not handed to the endpoint's.
    EXPECT_EQ(post.requests().at(0).find("Authorization:"), std::string::npos);

    // Still refused after the credentials: the status speaks.
    RawHttpServer stubborn({challenge});
    EXPECT_EQ(loginError(wsdlOf(stubborn)),
              QStringLiteral("Unable to load WSDL File/Location: %1.  Error [Unauthorized (401) - '%1']")
                  .arg(wsdlOf(stubborn)));
    EXPECT_EQ(stubborn.requests().size(), 2u);
}

TEST_F(SoapHttp, CancelledOrMissingPromptAborts)
{
    const std::string challenge =
        RawHttpServer::reply("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"staff\""}, "");
    RawHttpServer site({challenge});
    EXPECT_EQ(loginError(wsdlOf(site)), QStringLiteral("Operation aborted"));
    SetCredentialsPrompt([](const CredentialsRequest&, QString&, QString&) { return false; });
    EXPECT_EQ(loginError(wsdlOf(site)), QStringLiteral("Operation aborted"));
    // on the POST too
    RawHttpServer post({challenge});
    RawHttpServer site2({descriptionReply(endpointOf(post))});
    EXPECT_EQ(loginError(wsdlOf(site2)), QStringLiteral("Operation aborted"));
    EXPECT_EQ(site.requests().size(), 2u);
}

TEST_F(SoapHttp, SilentServerFailsWithinTheBound)
{
    RawHttpServer post({""});
    RawHttpServer site({descriptionReply(endpointOf(post))});
    THTTPRIO rio;
    rio.setTimeouts(1000, 1500);
    const auto start = std::chrono::steady_clock::now();
    const QString message = loginError(wsdlOf(site), &rio);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    static const QRegularExpression expected(
        QStringLiteral(
            "^Timeout was reached: Operation timed out after \\d+ milliseconds with 0 bytes received - URL:%1 - "
            "SOAPAction:\"http://tempuri.org/ClientLogin\"$")
            .arg(QRegularExpression::escape(QString::fromStdString(endpointOf(post)))));
    EXPECT_TRUE(expected.match(message).hasMatch()) << message.toStdString();
}

TEST_F(SoapHttp, OneBoundForTheWholeCall)
{
    // Every answer comes in well within the bound of one exchange, but the description and its
    // imports one after another do not.
    const std::string description = RawHttpServer::reply(
        "HTTP/1.1 200 OK", {kXml},
        "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\"><wsdl:import location=\"a.wsdl\"/>"
        "<wsdl:import location=\"b.wsdl\"/><wsdl:import location=\"c.wsdl\"/></wsdl:definitions>");
    RawHttpServer post({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    RawHttpServer slow({description, descriptionReply(endpointOf(post))}, std::chrono::milliseconds(700));
    THTTPRIO rio;
    rio.setTimeouts(1000, 1800);
    const QString message = loginError(wsdlOf(slow), &rio);
    // Which import the bound ends in depends on the machine; the failure names it twice.
    static const QRegularExpression expected(QStringLiteral(
        "^Unable to load WSDL File/Location: (http://\\S+/API/[abc]\\.wsdl)\\.  Error \\[Timeout was reached.* - "
        "URL:\\1 - SOAPAction:\"\"\\]$"));
    EXPECT_TRUE(expected.match(message).hasMatch()) << message.toStdString();
    EXPECT_EQ(post.connections(), 0);

    // The time the user takes to answer the credentials prompt is not the server's.
    RawHttpServer guarded(
        {RawHttpServer::reply("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"s\""}, ""),
         descriptionReply(endpointOf(post))});
    SetCredentialsPrompt([](const CredentialsRequest&, QString& user, QString& password) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        user = QStringLiteral("op");
        password = QStringLiteral("door");
        return true;
    });
    EXPECT_EQ(loginError(wsdlOf(guarded), &rio), QStringLiteral("<no error>"));
    EXPECT_EQ(post.requests().size(), 1u);
}

TEST_F(SoapHttp, LocalDescriptionGivenByTheCaller)
{
    RawHttpServer post({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    const QString path = QString::fromStdString(testing::TempDir()) + QStringLiteral("/local.wsdl");
    {
        FILE* f = std::fopen(path.toLocal8Bit().constData(), "wb");
        const std::string text = aspNetDescription(endpointOf(post));
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    EXPECT_NE(GetClientInterfaceSoap(true, QStringLiteral("  ") + path)->ClientLogin(1, QStringLiteral("u"), kPassword),
              nullptr);
    EXPECT_EQ(
        loginError(path + QStringLiteral(".missing")),
        QStringLiteral("Unable to load WSDL File/Location: %1.missing.  Error [No such file or directory]").arg(path));
    // A file that tells no size is read up to the bound and no further.
    EXPECT_EQ(loginError(QStringLiteral("/dev/zero")),
              QStringLiteral("Unable to load WSDL File/Location: /dev/zero.  Error [The file is larger than %1 bytes]")
                  .arg(THTTPRIO::MaxBodyBytes));
}

TEST_F(SoapHttp, ImportsAreNeverReadFromLocalFiles)
{
    // Each import, taken as text, names a file that exists in the working directory and holds a
    // description that would send the login to post.
    RawHttpServer post({soapReply("HTTP/1.1 200 OK", kStaffBody)});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("http:")));
    for (const QString& name : {QStringLiteral("http:parts.wsdl"), QStringLiteral("http:/parts.wsdl")}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(aspNetDescription(endpointOf(post))));
    }
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    for (const std::string location : {"http:parts.wsdl", "http:/parts.wsdl"}) {
        RawHttpServer site({RawHttpServer::reply(
            "HTTP/1.1 200 OK", {kXml},
            "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\"><wsdl:import location=\"" + location +
                "\"/></wsdl:definitions>")});
        const QString target = QString::fromStdString(location);
        EXPECT_EQ(
            loginError(wsdlOf(site)),
            QStringLiteral("Unable to load WSDL File/Location: %1.  Error [Invalid url '%1' - no host]").arg(target));
    }
    QDir::setCurrent(previous);
    EXPECT_EQ(post.connections(), 0);
}
