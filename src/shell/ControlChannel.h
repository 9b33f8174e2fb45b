#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>
#include <sys/types.h>

class QLocalSocket;

// The local socket of the running terminal: one per user and display. A second start asks the
// running terminal to come to the front through it, and business systems send their commands
// (vantrel --ctl) through it. Only the same user can reach it: the socket lives in a folder of
// that user's alone, and the terminal checks every peer's user id as well.
namespace ControlChannel {

// Where the socket and its lock file live.
struct Place
{
    QString directory;
    QString socketPath;
    QString lockPath;
};

// $XDG_RUNTIME_DIR when it is a private folder of this user, else ~/.cache/vantrel (created
// with mode 0700 when missing, below a home and .cache that only this user can write). Throws
// AppError when no private folder can be had.
Place locate();
// The same, for a given runtime folder (may be empty), home folder, user and display.
Place locate(const QString& runtimeDir, const QString& homeDir, uid_t uid, const QString& display);

// Empty when path is a real folder (not a link) owned by uid that nobody else may enter;
// otherwise why not.
QString checkPrivateDirectory(const QString& path, uid_t uid);

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> peerUid(int socketDescriptor);

// A message is one JSON object on one line (see ControlProtocol.h).
QByteArray encode(const QJsonObject& message);
// The object on a line without its line end; std::nullopt, with the parser's reason in error,
// when the line is not one.
std::optional<QJsonObject> decode(const QByteArray& line, QString* error);
// Reads one message within timeoutMs; std::nullopt with error set on a time-out, a closed
// connection, an overlong line or a line that is not a JSON object.
std::optional<QJsonObject> readMessage(QLocalSocket& socket, int timeoutMs, QString* error);

inline constexpr qsizetype kMaxMessageBytes = 64 * 1024;

// Holds the terminal's claim on its user and display while it lives: an exclusive lock on the
// lock file, released by the system when the process ends, however it ends.
class InstanceLock
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this process now holds the lock; false when another one does. Throws AppError
    // when the lock file cannot be opened.
    bool tryLock(const QString& lockPath);
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// One request to the running terminal and its reply. Throws AppError with the reason when no
// terminal answers: none is running, the socket is not this user's, or the reply is late.
QJsonObject request(const Place& place, const QJsonObject& message, int connectTimeoutMs, int replyTimeoutMs);

} // namespace ControlChannel
