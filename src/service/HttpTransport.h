#pragma once

#include "ClientInterface.h"
#include "common/AppError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// The call was aborted: no network at all, or the user cancelled the credentials prompt. Never
// wrapped into another message.
class OperationAborted : public AppError
{
public:
    OperationAborted() : AppError(QStringLiteral("Operation aborted")) {}
};

// The installed credentials prompt (empty when none).
CredentialsPrompt currentCredentialsPrompt();

// One libcurl handle for the exchanges of one SOAP proxy: the description fetch and the POSTs.
// Proxy from the environment, TLS verified, no redirects followed, bounded time-outs, a bounded
// body; on 401/407 the credentials prompt, and the request once more with what the user entered.
class HttpTransport
{
public:
    struct Request
    {
        bool post = false;
        QString url;
        QList<QByteArray> headers;
        QByteArray body;
        // Named in a transport error, as sent ("\"\"" when empty).
        QString soapAction;
    };
    struct Reply
    {
        long status = 0;
        QString statusText;
        std::optional<QString> contentType;
        QByteArray body;
    };

    HttpTransport();
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Bounds of every exchange: the connect, and the whole exchange from connect to last byte.
    void setTimeouts(int connectMs, int totalMs);
    void setMaxBodyBytes(qsizetype bytes);
    // Starts a call of several exchanges that share one bound: each exchange gets no more than
    // what is left of it. The time the credentials prompt is open is not counted. Until the first
    // call starts, only the bounds of every exchange apply.
    void startCall(int totalMs);

    // Throws AppError "<text> - URL:<url> - SOAPAction:<action>" on a transport error (also when
    // the call's bound is spent), and OperationAborted when there is no network or the prompt is
    // cancelled. Any status is a reply.
    Reply perform(const Request& request);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
