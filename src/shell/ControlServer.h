#pragma once

#include "ControlChannel.h"
#include "LineReader.h"

#include <QJsonObject>
#include <QObject>

#include <functional>
#include <map>

class QLocalServer;
class QLocalSocket;

// The running terminal's end of the control channel: one request and one reply per connection,
// from this user's processes only. Requests are handled on the GUI thread, between events.
class ControlServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<QJsonObject(const QJsonObject& request)>;

    explicit ControlServer(QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens at the place's socket. The caller holds the instance lock, so a socket file found
    // there is a stale one of a terminal that ended without cleaning up. Throws AppError.
    void listen(const ControlChannel::Place& place);
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    QString socketPath() const;

    // A peer that sends nothing is dropped after this long.
    static constexpr int kRequestTimeoutMs = 10'000;

private:
    void accept();
    void serve(QLocalSocket* socket);
    void reply(QLocalSocket* socket, const QJsonObject& message);

    QLocalServer* m_server;
    Handler m_handler;
    // What each connection has sent so far of its request line.
    std::map<QLocalSocket*, LineReader> m_readers;
};

// The reply helpers every handler uses.
QJsonObject ControlReply(bool ok, const QString& message = {});
