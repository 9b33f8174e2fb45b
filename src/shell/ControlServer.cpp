#include "ControlServer.h"

#include "ErrorGuard.h"

#include "common/AppError.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <unistd.h>

namespace {
const char* const kBufferProperty = "vantrelRequest";
}

QJsonObject ControlReply(bool ok, const QString& message)
{
    QJsonObject reply{{QStringLiteral("ok"), ok}};
    if (!message.isEmpty())
        reply.insert(QStringLiteral("message"), message);
    return reply;
}

ControlServer::ControlServer(QObject* parent) : QObject(parent), m_server(new QLocalServer(this))
{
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
        const std::optional<uid_t> peer = ControlChannel::peerUid(int(socket->socketDescriptor()));
        if (!peer || *peer != ::geteuid()) {
            // The folder keeps other users out already; this holds even if it was opened up.
            reply(socket, ControlReply(false, QStringLiteral("refused: this terminal belongs to another user")));
            continue;
        }
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(kRequestTimeoutMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
        if (socket->bytesAvailable() > 0)
            serve(socket);
    }
}

void ControlServer::serve(QLocalSocket* socket)
{
    QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0) {
        if (buffer.size() > ControlChannel::kMaxMessageBytes) {
            socket->abort();
            return;
        }
        socket->setProperty(kBufferProperty, buffer);
        return;
    }
    // One request per connection: whatever follows the line is not read.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(buffer.left(end), &parseError);
    QJsonObject answer;
    if (!document.isObject()) {
        answer = ControlReply(false, QStringLiteral("unreadable request: %1").arg(parseError.errorString()));
    } else if (!m_handler) {
        answer = ControlReply(false, QStringLiteral("the terminal is starting; try again"));
    } else {
        try {
            answer = m_handler(document.object());
        } catch (...) {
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
