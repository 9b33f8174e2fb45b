/*
 * Finds a private folder for the terminal's socket and lock file, holds the one-terminal lock, and
 * carries messages of one JSON object per line over a local socket. locate takes $XDG_RUNTIME_DIR
 * when checkPrivateDirectory accepts it; otherwise it builds ~/.cache/vantrel one level at a time
 * and checks each level's owner and mode before going below it. A client calls request, which
 * checks the folder again, connects, compares the peer's uid with its own, writes one encoded line
 * and waits in readMessage for one reply line. InstanceLock keeps its flock for as long as its
 * descriptor stays open.
 */
#include "ControlChannel.h"

#include "LineReader.h"

#include "common/AppError.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ControlChannel {

namespace {

QString systemError(int error)
{
    // Turns an errno value into the text that the AppError messages in this file use.
    return QString::fromLocal8Bit(std::strerror(error));
}

// A display name as a file name: ":0" gives "0", "localhost:10.0" gives "localhost_10.0".
QString displayPart(const QString& display)
{
    QString part = display;
    if (part.startsWith(QLatin1Char(':')))
        part.remove(0, 1);
    // Each character outside a-z, A-Z, 0-9, '.' and '-' becomes '_', so no display name can put a
    // '/' into the file name.
    for (QChar& c : part) {
        const bool plain =
            (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char('-');
        if (!plain)
            c = QLatin1Char('_');
    }
    // Socket paths are short (108 bytes): a display name has no business being long.
    part.truncate(40);
    // An empty display, or ":" alone, gives "nodisplay", so a session with neither DISPLAY nor
    // WAYLAND_DISPLAY still gets a fixed name.
    return part.isEmpty() ? QStringLiteral("nodisplay") : part;
}

Place placeIn(const QString& directory, uid_t uid, const QString& display)
{
    // uid 1000 on ":0" gives "vantrel-1000-0.sock" and "vantrel-1000-0.lock" in the same folder;
    // another display of the same user gets another pair.
    const QString base = QStringLiteral("vantrel-%1-%2").arg(uid).arg(displayPart(display));
    return {directory, directory + QLatin1Char('/') + base + QStringLiteral(".sock"),
            directory + QLatin1Char('/') + base + QStringLiteral(".lock")};
}

} // namespace

QString checkPrivateDirectory(const QString& path, uid_t uid)
{
    struct stat info = {};
    // lstat, not stat, so that a symbolic link is seen as a link and refused instead of being
    // followed to a folder chosen by someone else.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1: %2").arg(path, systemError(errno));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("%1 is a symbolic link").arg(path);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(path);
    if (info.st_uid != uid)
        return QStringLiteral("%1 belongs to user %2, not to user %3").arg(path).arg(info.st_uid).arg(uid);
    // Any group or other bit fails, whether read, write or execute: 0700 passes and 0711 fails.
    // The mode is reported as four zero-padded octal digits, such as "0711".
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        return QStringLiteral("%1 is open to other users (mode %2)")
            .arg(path)
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

namespace {

// A folder in which nobody but uid can create, rename or remove names: a real folder of uid's,
// writable by nobody else. Empty when it is one; otherwise why not.
QString checkOwnedFolder(const QString& path, uid_t uid)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1: %2").arg(path, systemError(errno));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("%1 is a symbolic link").arg(path);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(path);
    if (info.st_uid != uid)
        return QStringLiteral("%1 belongs to user %2, not to user %3").arg(path).arg(info.st_uid).arg(uid);
    // Only the write bits count here: a home at 0755 passes, because others may look in it but
    // cannot create or rename names, while 0775 fails.
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 can be written by other users (mode %2)")
            .arg(path)
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

void makeFolder(const QString& path)
{
    // EEXIST is not an error. An existing path is left as it is, and the check that follows
    // decides whether it may be used. The umask can only take bits away from 0700.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        throw AppError(QStringLiteral("%1: %2").arg(path, systemError(errno)));
}

} // namespace

Place locate(const QString& runtimeDir, const QString& homeDir, uid_t uid, const QString& display)
{
    // A runtime folder that is relative or not private falls through to the home folder without an
    // error.
    if (!runtimeDir.isEmpty() && QDir::isAbsolutePath(runtimeDir) && checkPrivateDirectory(runtimeDir, uid).isEmpty())
        return placeIn(QDir::cleanPath(runtimeDir), uid, display);
    // Not a shared folder such as /tmp, where another user could make the folder's name first
    // and keep the terminal from its channel: every step lies below the user's own home.
    if (homeDir.isEmpty() || !QDir::isAbsolutePath(homeDir))
        throw AppError(QStringLiteral("no private folder for the control socket: no runtime folder and no home"));
    // cleanPath removes a trailing slash and "..", so "/home/u/" gives "/home/u/.cache".
    const QString home = QDir::cleanPath(homeDir);
    const QString cache = home + QStringLiteral("/.cache");
    const QString directory = cache + QStringLiteral("/vantrel");
    // Each level is checked before anything is created below it: home and .cache must be ours and
    // closed to writing by others, and vantrel must be fully private. The first problem stops the
    // chain and is thrown.
    QString problem = checkOwnedFolder(home, uid);
    if (problem.isEmpty()) {
        makeFolder(cache);
        problem = checkOwnedFolder(cache, uid);
    }
    if (problem.isEmpty()) {
        makeFolder(directory);
        // Whoever made it, it must be ours and closed to everyone else; a folder that is not is
        // never used, nor "repaired".
        problem = checkPrivateDirectory(directory, uid);
    }
    if (!problem.isEmpty())
        throw AppError(problem);
    return placeIn(directory, uid, display);
}

Place locate()
{
    // DISPLAY wins over WAYLAND_DISPLAY. The effective uid is used throughout, so the owner checks
    // compare against the same user that creates the folders.
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    QString home = QFile::decodeName(qgetenv("HOME"));
    if (home.isEmpty()) {
        if (const passwd* entry = ::getpwuid(::geteuid()))
            home = QFile::decodeName(entry->pw_dir);
    }
    return locate(QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")), home, ::geteuid(),
                  QString::fromLocal8Bit(display.isEmpty() ? wayland : display));
}

std::optional<uid_t> peerUid(int socketDescriptor)
{
    struct ucred credentials = {};
    socklen_t size = sizeof credentials;
    // A negative descriptor, a failing getsockopt or a short credentials structure gives
    // std::nullopt, which both callers treat as a stranger.
    if (socketDescriptor < 0 || ::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

QByteArray encode(const QJsonObject& message)
{
    // Compact JSON has no line breaks, so the single '\n' appended here makes the whole object one
    // line that a LineReader can split on.
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

std::optional<QJsonObject> decode(const QByteArray& line, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    // JSON that parses but is not an object, such as an array or a bare number, is refused as
    // well.
    if (!document.isObject()) {
        if (error)
            *error = parseError.errorString();
        return std::nullopt;
    }
    return document.object();
}

std::optional<QJsonObject> readMessage(QLocalSocket& socket, int timeoutMs, QString* error)
{
    const QDeadlineTimer deadline(timeoutMs);
    LineReader reader(kMaxMessageBytes);
    auto fail = [error](const QString& text) -> std::optional<QJsonObject> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    // Each round drains what has arrived and tries to take a full line before it checks the size
    // limit, the connection and the deadline. A line already buffered is therefore returned even
    // when the peer has closed.
    for (;;) {
        reader.append(socket.readAll());
        if (const std::optional<QByteArray> line = reader.takeLine()) {
            QString why;
            const std::optional<QJsonObject> message = decode(*line, &why);
            if (!message)
                return fail(QStringLiteral("unreadable message: %1").arg(why));
            return message;
        }
        if (reader.overlong())
            return fail(QStringLiteral("message longer than %1 bytes").arg(kMaxMessageBytes));
        if (socket.state() != QLocalSocket::ConnectedState)
            return fail(QStringLiteral("the connection was closed"));
        if (deadline.hasExpired())
            return fail(QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0));
        // The wait is at least 1 ms: remainingTime() can be 0 just before expiry or -1, and -1
        // would mean waiting without limit.
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool InstanceLock::tryLock(const QString& lockPath)
{
    // A repeated call on a lock already held returns true without opening the file again.
    if (m_fd >= 0)
        return true;
    // O_NOFOLLOW refuses a link at the lock path, and O_CLOEXEC keeps the descriptor, and with it
    // the lock, out of programs this process executes.
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw AppError(QStringLiteral("%1: %2").arg(lockPath, systemError(errno)));
    // LOCK_NB returns at once. EWOULDBLOCK means another process holds the lock, so the result is
    // false; any other error throws. errno is saved first because close may change it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return false;
        throw AppError(QStringLiteral("%1: %2").arg(lockPath, systemError(error)));
    }
    // The descriptor stays open for the object's life, and the destructor's close releases the
    // lock.
    m_fd = fd;
    return true;
}

QJsonObject request(const Place& place, const QJsonObject& message, int connectTimeoutMs, int replyTimeoutMs)
{
    // The folder is checked on this side too: a socket in a folder someone else controls may
    // have anyone at its other end.
    const QString problem = checkPrivateDirectory(place.directory, ::geteuid());
    if (!problem.isEmpty())
        throw AppError(problem);
    // Checked before connecting so that a terminal that is not running gives its own message, not
    // a connection error.
    if (!QFile::exists(place.socketPath))
        throw AppError(
            QStringLiteral("Vantrel is not running for this user and display (no %1)").arg(place.socketPath));
    QLocalSocket socket;
    socket.connectToServer(place.socketPath);
    if (!socket.waitForConnected(connectTimeoutMs))
        throw AppError(QStringLiteral("Vantrel does not answer at %1: %2").arg(place.socketPath, socket.errorString()));
    // The peer's uid is checked before anything is written, so a request never reaches a listener
    // of another user.
    const std::optional<uid_t> peer = peerUid(int(socket.socketDescriptor()));
    if (!peer || *peer != ::geteuid())
        throw AppError(QStringLiteral("%1 is not served by this user's terminal").arg(place.socketPath));
    socket.write(encode(message));
    // waitForBytesWritten can return false when everything has already gone out; only bytes still
    // pending count as a failure.
    if (!socket.waitForBytesWritten(connectTimeoutMs) && socket.bytesToWrite() > 0)
        throw AppError(QStringLiteral("Vantrel does not take the request: %1").arg(socket.errorString()));
    QString error;
    const std::optional<QJsonObject> reply = readMessage(socket, replyTimeoutMs, &error);
    if (!reply)
        throw AppError(QStringLiteral("No reply from Vantrel: %1").arg(error));
    return *reply;
}

} // namespace ControlChannel
