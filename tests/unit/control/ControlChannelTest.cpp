/*
 * Exercises ControlChannel and ControlServer on real files in temporary folders. The tests cover
 * checkPrivateDirectory's acceptance rules, locate's choice between the runtime folder and a
 * private folder under the home, the instance lock, and request and reply over a local socket.
 * makeDir creates each folder with mkdir, then sets its exact mode with chmod, so the umask cannot
 * alter the mode under test. ServerThread runs the server in its own thread, so the test's
 * blocking client calls do not stall it.
 */
#include "shell/ControlChannel.h"
#include "common/AppError.h"
#include "shell/ControlServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

QString makeDir(const QTemporaryDir& base, const char* name, mode_t mode)
{
    const QString path = base.filePath(QString::fromLatin1(name));
    EXPECT_EQ(0, ::mkdir(native(path).constData(), 0700));
    EXPECT_EQ(0, ::chmod(native(path).constData(), mode));
    return path;
}

// lstat reports a link's own mode, not its target's. Only the permission and special bits are
// kept, and if lstat fails the zeroed struct gives 0.
mode_t modeOf(const QString& path)
{
    struct stat info = {};
    ::lstat(native(path).constData(), &info);
    return info.st_mode & 07777;
}

TEST(ControlChannelDirectory, OnlyARealFolderOfTheUserClosedToOthers)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const uid_t me = ::geteuid();
    const QString good = makeDir(base, "good", 0700);
    const QString groupReadable = makeDir(base, "group", 0750);
    const QString worldOpen = makeDir(base, "world", 0777);
    const QString link = base.filePath(QStringLiteral("link"));
    // A link to an acceptable folder must still be refused.
    ASSERT_EQ(0, ::symlink(native(good).constData(), native(link).constData()));
    const QString file = base.filePath(QStringLiteral("file"));
    QFile(file).open(QIODevice::WriteOnly);

    struct Case
    {
        QString path;
        uid_t uid;
        const char* problem; // nullptr: accepted
    };
    const Case cases[] = {
        {good, me, nullptr},
        {good, me + 1, "belongs to user"},
        {groupReadable, me, "open to other users"},
        {worldOpen, me, "open to other users"},
        {link, me, "symbolic link"},
        {file, me, "not a folder"},
        {base.filePath(QStringLiteral("missing")), me, "No such file"},
    };
    for (const Case& c : cases) {
        const QString problem = ControlChannel::checkPrivateDirectory(c.path, c.uid);
        if (!c.problem)
            EXPECT_TRUE(problem.isEmpty()) << c.path.toStdString() << ": " << problem.toStdString();
        else
            EXPECT_TRUE(problem.contains(QLatin1String(c.problem)))
                << c.path.toStdString() << ": " << problem.toStdString();
    }
}

TEST(ControlChannelPlace, RuntimeFolderFirstThenOwnFolderUnderHome)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const uid_t me = ::geteuid();
    const QString runtime = makeDir(base, "run", 0700);
    const QString home = makeDir(base, "home", 0755);

    // Socket and lock names carry the uid and the display number, so ":0" becomes "-0".
    const ControlChannel::Place inRuntime = ControlChannel::locate(runtime, home, me, QStringLiteral(":0"));
    EXPECT_EQ(runtime, inRuntime.directory);
    EXPECT_EQ(runtime + QStringLiteral("/vantrel-%1-0.sock").arg(me), inRuntime.socketPath);
    EXPECT_EQ(runtime + QStringLiteral("/vantrel-%1-0.lock").arg(me), inRuntime.lockPath);

    // Another display of the same user is another terminal.
    EXPECT_NE(inRuntime.socketPath, ControlChannel::locate(runtime, home, me, QStringLiteral(":1")).socketPath);
    // A display name never leads out of the folder.
    const ControlChannel::Place odd = ControlChannel::locate(runtime, home, me, QStringLiteral("../../etc/x:0"));
    EXPECT_EQ(runtime, QFileInfo(odd.socketPath).absolutePath());

    // A runtime folder open to others, or none, sends the socket to a folder of our own in the
    // home, where no other user can have made it first.
    const QString open = makeDir(base, "openrun", 0755);
    // The fallback must end with mode 0700 both on .cache and on the folder under it.
    for (const QString& runtimeDir : {open, QString()}) {
        const ControlChannel::Place fallback = ControlChannel::locate(runtimeDir, home, me, QStringLiteral(":0"));
        EXPECT_EQ(home + QStringLiteral("/.cache/vantrel"), fallback.directory);
        EXPECT_EQ(0700u, modeOf(fallback.directory));
        EXPECT_EQ(0700u, modeOf(home + QStringLiteral("/.cache")));
    }
}

TEST(ControlChannelPlace, AFallbackOthersCouldHavePreparedIsRefusedAndLeftAlone)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const uid_t me = ::geteuid();
    struct Case
    {
        const char* name;
        std::function<QString()> home; // prepared
    };
    // Each case gives a home where locate must throw, not use or repair what is there; the last
    // checks read the modes afterwards to prove nothing was changed.
    const Case cases[] = {
        {"home writable by everyone", [&] { return makeDir(base, "h1", 0777); }},
        {"no home", [] { return QString(); }},
        {"a relative home", [] { return QStringLiteral("home"); }},
        {".cache writable by the group",
         [&] {
             const QString home = makeDir(base, "h2", 0755);
             EXPECT_EQ(0, ::mkdir(native(home + QStringLiteral("/.cache")).constData(), 0700));
             EXPECT_EQ(0, ::chmod(native(home + QStringLiteral("/.cache")).constData(), 0775));
             return home;
         }},
        {"the folder itself open to others",
         [&] {
             const QString home = makeDir(base, "h3", 0755);
             EXPECT_EQ(0, ::mkdir(native(home + QStringLiteral("/.cache")).constData(), 0700));
             EXPECT_EQ(0, ::mkdir(native(home + QStringLiteral("/.cache/vantrel")).constData(), 0700));
             EXPECT_EQ(0, ::chmod(native(home + QStringLiteral("/.cache/vantrel")).constData(), 0777));
             return home;
         }},
        {"the folder a link elsewhere",
         [&] {
             const QString home = makeDir(base, "h4", 0755);
             const QString elsewhere = makeDir(base, "elsewhere", 0700);
             EXPECT_EQ(0, ::mkdir(native(home + QStringLiteral("/.cache")).constData(), 0700));
             EXPECT_EQ(0, ::symlink(native(elsewhere).constData(),
                                    native(home + QStringLiteral("/.cache/vantrel")).constData()));
             return home;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString home = c.home();
        EXPECT_THROW(ControlChannel::locate(QString(), home, me, QStringLiteral(":0")), AppError);
    }
    EXPECT_EQ(0777u, modeOf(base.filePath(QStringLiteral("h3/.cache/vantrel")))) << "must not be repaired";
    EXPECT_EQ(0775u, modeOf(base.filePath(QStringLiteral("h2/.cache"))));
}

// Destroying the first holder releases the lock, so the same object that failed can take it
// afterwards.
TEST(ControlChannelLock, OneHolderAtATime)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString path = base.filePath(QStringLiteral("t.lock"));
    auto first = std::make_unique<ControlChannel::InstanceLock>();
    ASSERT_TRUE(first->tryLock(path));
    ControlChannel::InstanceLock second;
    EXPECT_FALSE(second.tryLock(path));
    first.reset();
    EXPECT_TRUE(second.tryLock(path));
}

// A terminal's end in a thread of its own, so that the test can be the blocking client.
class ServerThread
{
public:
    // The server is moved to the thread, then set up there through a blocking queued call, so it
    // is listening before the constructor returns.
    explicit ServerThread(const ControlChannel::Place& place, ControlServer::Handler handler)
    {
        m_thread.start();
        m_server = new ControlServer;
        m_server->moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            m_server,
            [this, place, handler] {
                m_server->setHandler(handler);
                m_server->listen(place);
            },
            Qt::BlockingQueuedConnection);
    }
    // The server is deleted in its own thread before that thread is stopped and joined.
    ~ServerThread()
    {
        QMetaObject::invokeMethod(
            m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

private:
    QThread m_thread;
    ControlServer* m_server = nullptr;
};

class ControlServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_base.isValid());
        const QString runtime = makeDir(m_base, "run", 0700);
        // A runtime folder of the user's own with display ":9" puts the socket in that folder.
        m_place = ControlChannel::locate(runtime, m_base.path(), ::geteuid(), QStringLiteral(":9"));
    }

    // Raw bytes to the socket, and whatever comes back before the server closes.
    QByteArray exchange(const QByteArray& bytes)
    {
        QLocalSocket socket;
        socket.connectToServer(m_place.socketPath);
        EXPECT_TRUE(socket.waitForConnected(2000));
        socket.write(bytes);
        socket.waitForBytesWritten(2000);
        QByteArray answer;
        // Reads for up to 50 waits of 100 ms, about 5 seconds, and stops as soon as the server
        // closes the connection.
        for (int i = 0; i < 50 && socket.state() == QLocalSocket::ConnectedState; ++i) {
            socket.waitForReadyRead(100);
            answer += socket.readAll();
        }
        // Picks up any bytes that arrived as the connection closed.
        return answer + socket.readAll();
    }

    QTemporaryDir m_base;
    ControlChannel::Place m_place;
};

TEST_F(ControlServerTest, OneRequestOneReplyAndAStaleSocketIsReplaced)
{
    // A socket file left behind by a terminal that ended without cleaning up.
    {
        // bind creates the socket file and close leaves it behind with no listener, as a crashed
        // terminal would; the server must replace it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // Copies at most the buffer size minus one; the zeroed address keeps the path terminated.
        std::strncpy(address.sun_path, native(m_place.socketPath).constData(), sizeof address.sun_path - 1);
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ::close(fd);
    }
    ASSERT_TRUE(QFile::exists(m_place.socketPath));

    QList<QJsonObject> seen;
    {
        ServerThread server(m_place, [&seen](const QJsonObject& request) {
            seen << request;
            if (request.value(QStringLiteral("command")) == QLatin1String("boom"))
                throw AppError(QStringLiteral("设备忙"));
            return ControlReply(true, QStringLiteral("好"));
        });
        const QJsonObject reply =
            ControlChannel::request(m_place, {{QStringLiteral("command"), QStringLiteral("status")}}, 2000, 5000);
        EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool());
        EXPECT_EQ(QStringLiteral("好"), reply.value(QStringLiteral("message")).toString());

        // A failing handler is a refusal with its text, not a dead terminal.
        const QJsonObject failed =
            ControlChannel::request(m_place, {{QStringLiteral("command"), QStringLiteral("boom")}}, 2000, 5000);
        EXPECT_FALSE(failed.value(QStringLiteral("ok")).toBool());
        EXPECT_EQ(QStringLiteral("设备忙"), failed.value(QStringLiteral("message")).toString());

        // Bytes that are not JSON get an error answer without reaching the handler.
        EXPECT_TRUE(exchange("not json\n").contains("unreadable request"));
        // An endless line is cut off without an answer and without reaching the handler.
        EXPECT_TRUE(exchange(QByteArray(ControlChannel::kMaxMessageBytes + 10, 'x')).isEmpty());
        // A second line on the same connection is not a second request.
        EXPECT_TRUE(exchange("{\"command\":\"a\"}\n{\"command\":\"b\"}\n").contains("\"ok\":true"));
    }
    // The handler saw "status", "boom" and "a" only; the unreadable line, the oversized line and
    // the second line "b" never reached it.
    ASSERT_EQ(3, seen.size());
    EXPECT_EQ(QStringLiteral("a"), seen.at(2).value(QStringLiteral("command")).toString());
    EXPECT_FALSE(QFile::exists(m_place.socketPath)) << "a closed server leaves no socket behind";
}

// Nothing listens at the socket path, so the request must fail with an AppError saying the
// terminal is not running.
TEST_F(ControlServerTest, NoTerminalIsAClearError)
{
    try {
        ControlChannel::request(m_place, {{QStringLiteral("command"), QStringLiteral("status")}}, 500, 500);
        FAIL() << "a request without a terminal succeeded";
    } catch (const AppError& error) {
        EXPECT_TRUE(error.message().contains(QLatin1String("not running"))) << error.message().toStdString();
    }
}

} // namespace
