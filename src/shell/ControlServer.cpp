/*
 * Listens on the control socket and gives each connection exactly one reply before disconnecting.
 * A peer of another uid is refused at once. Otherwise one request line is read, decoded and passed
 * to the handler. A LineReader per socket in m_readers gathers partial reads across readyRead
 * signals and is erased when the line is complete, when it grows too long, or when the socket is
 * destroyed.
 */
#include "ControlServer.h"

#include "ControlProtocol.h"
#include "ErrorGuard.h"

#include "common/AppError.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <unistd.h>

QJsonObject ControlReply(bool ok, const QString& message)
{
    QJsonObject reply{{ControlProtocol::OkField, ok}};
    // The message is added only when it is non-empty, so a plain success is {"ok":true}.
    if (!message.isEmpty())
        reply.insert(ControlProtocol::MessageField, message);
    return reply;
}

ControlServer::ControlServer(QObject* parent) : QObject(parent), m_server(new QLocalServer(this))
{
    // UserAccessOption limits the socket file itself to its owner, on top of the folder's checks.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &ControlServer::accept);
}

ControlServer::~ControlServer()
{
    // QLocalServer removes its socket file when it closes.
    m_server->close();
}

void ControlServer::listen(const ControlChannel::Place& place)
{
    // A socket file left at the path is removed first, since listen fails on an existing path.
    if (QFile::exists(place.socketPath))
        QLocalServer::removeServer(place.socketPath);
    if (!m_server->listen(place.socketPath))
        throw AppError(QStringLiteral("%1: %2").arg(place.socketPath, m_server->errorString()));
}

QString ControlServer::socketPath() const
{
    return m_server->fullServerName();
}

void ControlServer::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The socket deletes itself on disconnect, and its destruction erases its reader, so no
        // entry outlives its socket.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_readers.erase(socket); });
        const std::optional<uid_t> peer = ControlChannel::peerUid(int(socket->socketDescriptor()));
        if (!peer || *peer != ::geteuid()) {
            // The folder keeps other users out already; this holds even if it was opened up.
            reply(socket, ControlReply(false, QStringLiteral("refused: this terminal belongs to another user")));
            continue;
        }
        // A child of the socket, so it dies with it. Its timeout aborts a peer that has not
        // finished its line within kRequestTimeoutMs.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(kRequestTimeoutMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
        // Data that arrived before readyRead was connected is served now.
        if (socket->bytesAvailable() > 0)
            serve(socket);
    }
}

void ControlServer::serve(QLocalSocket* socket)
{
    auto reader = m_readers.find(socket);
    if (reader == m_readers.end())
        reader = m_readers.emplace(socket, LineReader(ControlChannel::kMaxMessageBytes)).first;
    reader->second.append(socket->readAll());
    const std::optional<QByteArray> line = reader->second.takeLine();
    if (!line) {
        if (reader->second.overlong()) {
            m_readers.erase(reader);
            socket->abort();
        }
        return;
    }
    // One request per connection: whatever follows the line is not read.
    m_readers.erase(reader);
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    QString why;
    const std::optional<QJsonObject> request = ControlChannel::decode(*line, &why);
    QJsonObject answer;
    if (!request) {
        answer = ControlReply(false, QStringLiteral("unreadable request: %1").arg(why));
    } else if (!m_handler) {
        answer = ControlReply(false, QStringLiteral("the terminal is starting; try again"));
    } else {
        try {
            answer = m_handler(*request);
        } catch (...) {
            // Any exception from the handler becomes an "ok": false reply, not a failure of the
            // server.
            answer = ControlReply(false, ExceptionMessage(std::current_exception()));
        }
    }
    reply(socket, answer);
}

void ControlServer::reply(QLocalSocket* socket, const QJsonObject& message)
{
    socket->write(ControlChannel::encode(message));
    socket->flush();
    socket->disconnectFromServer();
}
