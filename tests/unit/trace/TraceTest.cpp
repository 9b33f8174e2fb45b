#include "FakeDriver.h"
#include "RawHttpServer.h"
#include "RecordingNotifier.h"

#include "service/HeadPhotoClient.h"
#include "service/HttpTransport.h"
#include "shell/Notify.h"
#include "shell/Trace.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A trace file of its own per test; tracing is off again afterwards.
class TraceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("trace.jsonl"));
    }
    void TearDown() override { Trace::stop(); }

    void start()
    {
        QString error;
        ASSERT_TRUE(Trace::start(m_path, &error)) << error.toStdString();
        ASSERT_NE(nullptr, Trace::writer());
    }

    QByteArray bytes() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Every line must be one JSON object with a time and a kind.
    std::vector<QJsonObject> lines() const
    {
        std::vector<QJsonObject> result;
        const QList<QByteArray> rows = bytes().split('\n');
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (rows[i].isEmpty()) {
                EXPECT_EQ(rows.size() - 1, i) << "an empty line inside the trace";
                continue;
            }
            const QJsonDocument document = QJsonDocument::fromJson(rows[i]);
            EXPECT_TRUE(document.isObject()) << rows[i].toStdString();
            const QJsonObject line = document.object();
            EXPECT_TRUE(line.contains(QStringLiteral("time")));
            EXPECT_TRUE(line.contains(QStringLiteral("kind")));
            result.push_back(line);
        }
        return result;
    }

    QTemporaryDir m_dir;
    QString m_path;
};

TEST_F(TraceTest, IsOffUnlessAsked)
{
    Trace::stop();
    qunsetenv("VANTREL_TRACE");
    EXPECT_TRUE(Trace::startFromEnvironment());
    EXPECT_EQ(nullptr, Trace::writer());
    // The trace points run without a writer and leave nothing behind.
    ShowTip(QStringLiteral("无人看见"));
    EXPECT_FALSE(QFile::exists(m_path));

    qputenv("VANTREL_TRACE", QFile::encodeName(m_path));
    EXPECT_TRUE(Trace::startFromEnvironment());
    qunsetenv("VANTREL_TRACE");
    ASSERT_NE(nullptr, Trace::writer());
    ShowTip(QStringLiteral("看见了"));
    ASSERT_EQ(1u, lines().size());
}

TEST_F(TraceTest, OneLinePerEventWithItsFields)
{
    start();
    Trace& trace = *Trace::writer();
    const QString awkward = QStringLiteral("第一行\n\"引号\" \\ 和\t制表");
    trace.controlCall(QStringLiteral("Notice"), {2, awkward}, 1, QStringLiteral("设备忙"));
    trace.controlCall(QStringLiteral("Appraise"), {0}, 0, QJsonValue::Null);
    trace.controlFailure(QStringLiteral("Welcome"), {0}, -5, QStringLiteral("the device link is gone"));
    trace.notification(QStringLiteral("ShowMessageBox"), awkward, 0x10, true);
    trace.notification(QStringLiteral("ShowTip"), QStringLiteral("null"), std::nullopt, false);
    trace.httpExchange(QStringLiteral("GET"), QStringLiteral("http://127.0.0.1:1/x"), 0, 3,
                       QStringLiteral("Couldn't connect to server"));

    const std::vector<QJsonObject> got = lines();
    ASSERT_EQ(6u, got.size());
    EXPECT_EQ(QStringLiteral("control"), got[0][QStringLiteral("kind")].toString());
    EXPECT_EQ(QStringLiteral("Notice"), got[0][QStringLiteral("method")].toString());
    EXPECT_EQ(awkward, got[0][QStringLiteral("arguments")].toArray().at(1).toString());
    EXPECT_EQ(1, got[0][QStringLiteral("result")].toInt());
    EXPECT_EQ(QStringLiteral("设备忙"), got[0][QStringLiteral("lastError")].toString());
    // A Null LastError stays null; it is not the text "null".
    EXPECT_TRUE(got[1][QStringLiteral("lastError")].isNull());
    EXPECT_TRUE(got[1].contains(QStringLiteral("lastError")));
    EXPECT_EQ(-5, got[2][QStringLiteral("status")].toInt());
    EXPECT_EQ(QStringLiteral("the device link is gone"), got[2][QStringLiteral("error")].toString());
    EXPECT_FALSE(got[2].contains(QStringLiteral("result")));
    EXPECT_EQ(QStringLiteral("notification"), got[3][QStringLiteral("kind")].toString());
    EXPECT_EQ(0x10, got[3][QStringLiteral("flags")].toInt());
    EXPECT_EQ(awkward, got[3][QStringLiteral("text")].toString());
    EXPECT_FALSE(got[4].contains(QStringLiteral("flags")));
    EXPECT_FALSE(got[4][QStringLiteral("shown")].toBool());
    EXPECT_EQ(QStringLiteral("http"), got[5][QStringLiteral("kind")].toString());
    EXPECT_EQ(0, got[5][QStringLiteral("status")].toInt());
    EXPECT_EQ(QStringLiteral("Couldn't connect to server"), got[5][QStringLiteral("error")].toString());
}

TEST(TraceUrl, UserAndPasswordNeverStay)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@example.com:8080/API/x.asmx?WSDL", "http://example.com:8080/API/x.asmx?WSDL"},
        {"http://user@example.com/", "http://example.com/"},
        {"https://a:b@c@example.com/p", "https://example.com/p"},
        {"http://example.com/photos/a@b.jpg", "http://example.com/photos/a@b.jpg"},
        {"http://example.com?mail=a@b", "http://example.com?mail=a@b"},
        {"user:pw@example.com/x", "example.com/x"},
        {"http://[::1]:80/x", "http://[::1]:80/x"},
        {"http://u:p@", "http://"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(QString::fromUtf8(expected), Trace::safeUrl(QString::fromUtf8(url))) << url;
}

TEST_F(TraceTest, FileIsPrivateAppendedAndNeverALink)
{
    {
        QFile existing(m_path);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("{\"kind\":\"earlier\",\"time\":\"t\"}\n");
    }
    ::chmod(QFile::encodeName(m_path).constData(), 0600);
    start();
    ShowTip(QStringLiteral("x"));
    EXPECT_EQ(2u, lines().size()) << "an existing trace is appended to, not replaced";
    Trace::stop();

    const QString fresh = m_dir.filePath(QStringLiteral("fresh.jsonl"));
    ASSERT_TRUE(Trace::start(fresh));
    struct stat info = {};
    ASSERT_EQ(0, ::stat(QFile::encodeName(fresh).constData(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    Trace::stop();

    const QString target = m_dir.filePath(QStringLiteral("elsewhere"));
    const QString link = m_dir.filePath(QStringLiteral("link.jsonl"));
    ASSERT_EQ(0, ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()));
    QString error;
    EXPECT_FALSE(Trace::start(link, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(nullptr, Trace::writer());
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(TraceTest, OnlyAPrivateRegularFileOfThisUserIsAppendedTo)
{
    const QByteArray kEarlier = "earlier\n";
    struct Case
    {
        const char* name;
        std::function<QString()> make; // the path, prepared
        const char* problem;
    };
    const auto file = [&](const char* name, mode_t mode, uid_t owner) {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kEarlier);
        f.close();
        EXPECT_EQ(0, ::chmod(QFile::encodeName(path).constData(), mode));
        if (owner != ::geteuid()) {
            EXPECT_EQ(0, ::chown(QFile::encodeName(path).constData(), owner, gid_t(-1)));
        }
        return path;
    };
    std::vector<Case> cases = {
        {"made by someone else for everyone", [&] { return file("open.jsonl", 0666, ::geteuid()); }, "open to other"},
        {"readable by the group", [&] { return file("group.jsonl", 0640, ::geteuid()); }, "open to other"},
        {"a folder",
         [&] {
             const QString path = m_dir.filePath(QStringLiteral("folder.jsonl"));
             EXPECT_TRUE(QDir().mkdir(path));
             return path;
         },
         "Is a directory"},
        {"a FIFO",
         [&] {
             const QString path = m_dir.filePath(QStringLiteral("fifo.jsonl"));
             EXPECT_EQ(0, ::mkfifo(QFile::encodeName(path).constData(), 0600));
             return path;
         },
         ""},
    };
    // Only root can give a file away; CI runs as root.
    if (::geteuid() == 0)
        cases.push_back({"another user's", [&] { return file("other.jsonl", 0600, 65534); }, "belongs to user 65534"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.make();
        QString error;
        EXPECT_FALSE(Trace::start(path, &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.problem))) << error.toStdString();
        EXPECT_EQ(nullptr, Trace::writer());
        ShowTip(QStringLiteral("x"));
        QFile f(path);
        if (QFileInfo(path).isFile() && f.open(QIODevice::ReadOnly)) {
            EXPECT_EQ(kEarlier, f.readAll()) << "must be left as it was";
        }
    }
}

TEST_F(TraceTest, ControlCallsWithoutThePassword)
{
    FakeDriver fake;
    std::unique_ptr<TOrvoAppraise> control = fake.makeControl();
    const QString password = QStringLiteral("Geheim-密码-4711");
    fake.script("Appraise", {1, QStringLiteral("设备忙"), 0});
    fake.script("Welcome", {0, {}, -1});
    start();

    control->SetTimeout(5000);
    EXPECT_EQ(0, control->Login(QStringLiteral("demo"), password));
    EXPECT_EQ(1, control->Appraise(0));
    EXPECT_THROW(control->Welcome(0), EOleError);
    EXPECT_EQ(0, control->Notice(1, QStringLiteral("请稍候")));

    EXPECT_FALSE(bytes().contains(password.toUtf8())) << "the password reached the trace";
    const std::vector<QJsonObject> got = lines();
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(QStringLiteral("Timeout"), got[0][QStringLiteral("method")].toString());
    EXPECT_EQ(QStringLiteral("Login"), got[1][QStringLiteral("method")].toString());
    EXPECT_EQ(QJsonArray{QStringLiteral("demo")}, got[1][QStringLiteral("arguments")].toArray());
    EXPECT_EQ(1, got[2][QStringLiteral("result")].toInt());
    EXPECT_EQ(QStringLiteral("设备忙"), got[2][QStringLiteral("lastError")].toString());
    EXPECT_EQ(-1, got[3][QStringLiteral("status")].toInt());
    EXPECT_EQ(QStringLiteral("the device link is gone"), got[3][QStringLiteral("error")].toString());
    EXPECT_EQ((QJsonArray{1, QStringLiteral("请稍候")}), got[4][QStringLiteral("arguments")].toArray());
}

TEST_F(TraceTest, NotificationsAsTheOperatorGetsThem)
{
    RecordingNotifier notifier;
    start();
    ShowTip(QStringLiteral("null"));
    ShowTip(QStringLiteral("设备响应超时"));
    ShowError(QStringLiteral("用户名或密码错误！    "));

    const std::vector<QJsonObject> got = lines();
    ASSERT_EQ(3u, got.size());
    EXPECT_FALSE(got[0][QStringLiteral("shown")].toBool());
    EXPECT_TRUE(got[1][QStringLiteral("shown")].toBool());
    EXPECT_EQ(QStringLiteral("ShowMessageBox"), got[2][QStringLiteral("call")].toString());
    EXPECT_EQ(QStringLiteral("用户名或密码错误！    "), got[2][QStringLiteral("text")].toString());
    EXPECT_EQ(0x10, got[2][QStringLiteral("flags")].toInt());
}

// The exchange is traced with its status and time; the credentials in the address, the body
// and the headers are not.
TEST_F(TraceTest, HttpExchangesWithoutCredentialsBodiesOrHeaders)
{
    const std::string body = "<secret-body/>";
    RawHttpServer server(
        {RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: text/xml", "X-Marker: hdr-7"}, body)});
    start();
    HttpTransport transport;
    transport.setTimeouts(2000, 5000);
    HttpTransport::Request request;
    request.post = true;
    request.url = QStringLiteral("http://alice:pa55w0rd@127.0.0.1:%1/API/ClientInterface.asmx").arg(server.port());
    request.headers = {"SOAPAction: \"req-hdr\""};
    request.body = "<request-body/>";
    EXPECT_EQ(200, transport.perform(request).status);

    HeadPhotoClient photos;
    photos.setTimeouts(2000, 2000, 5000);
    const QString missing = QStringLiteral("http://127.0.0.1:%1/photo.jpg").arg(RawHttpServer::unusedPort());
    EXPECT_THROW(photos.Fetch(missing), AppError);

    const QByteArray all = bytes();
    for (const char* secret : {"alice", "pa55w0rd", "secret-body", "request-body", "hdr-7", "req-hdr"})
        EXPECT_FALSE(all.contains(secret)) << secret;
    const std::vector<QJsonObject> got = lines();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(QStringLiteral("POST"), got[0][QStringLiteral("method")].toString());
    EXPECT_EQ(QStringLiteral("http://127.0.0.1:%1/API/ClientInterface.asmx").arg(server.port()),
              got[0][QStringLiteral("url")].toString());
    EXPECT_EQ(200, got[0][QStringLiteral("status")].toInt());
    EXPECT_GE(got[0][QStringLiteral("ms")].toInteger(), 0);
    EXPECT_EQ(missing, got[1][QStringLiteral("url")].toString());
    EXPECT_EQ(0, got[1][QStringLiteral("status")].toInt());
    EXPECT_FALSE(got[1][QStringLiteral("error")].toString().isEmpty());
}

} // namespace
