/*
 * Carries SOAP requests over HTTP or HTTPS with libcurl. Each HttpTransport owns one handle, and
 * all handles of the process share one connection cache, so a description GET and the POST after
 * it can reuse a connection. perform resets the handle, sets it up from the Request, runs the
 * exchange and turns libcurl failures into AppError or OperationAborted. On a first answer of 401
 * or 407 it asks the process-wide credentials prompt, keeps what the user entered in the Impl and
 * sends the request once more. Later requests reuse those credentials, the server's only for the
 * same origin. startCall bounds one whole call, across its exchanges, by a single deadline.
 */
#include "HttpTransport.h"

#include "CurlLibrary.h"
#include "shell/Trace.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// The prompt is read and replaced only under this mutex; currentCredentialsPrompt hands out a
// copy, so perform calls the prompt without holding the lock while the user answers.
std::mutex g_promptMutex;
CredentialsPrompt g_prompt;

// What one exchange delivered; limit is copied from the transport's maxBody at the start of each
// round.
struct Received
{
    long status = 0;
    QString statusText;
    std::optional<QString> contentType;
    QList<QByteArray> challenges;
    QByteArray body;
    qsizetype limit = 0;
    bool tooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<Received*>(user);
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new response (after 100 Continue, a proxy's CONNECT answer or an auth round) starts over.
        const qsizetype sp1 = line.indexOf(' ');
        const qsizetype sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
        // For HTTP/1.1 401 Unauthorized, sp1 is 8 and sp2 is 12, giving status 401 and the text
        // Unauthorized. A status line without a reason phrase leaves the text empty.
        r->status = sp1 < 0 ? 0 : line.mid(sp1 + 1, sp2 < 0 ? -1 : sp2 - sp1 - 1).toLong();
        r->statusText = sp2 < 0 ? QString() : QString::fromLatin1(line.mid(sp2 + 1)).trimmed();
        r->contentType.reset();
        r->challenges.clear();
        r->body.clear();
        return n;
    }
    const qsizetype colon = line.indexOf(':');
    // Lines without a name before a colon, the blank line that ends the headers among them, are
    // skipped.
    if (colon <= 0)
        return n;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    // A repeated Content-Type keeps the last value, while every authentication challenge, from
    // server or proxy, is kept in order.
    if (name == "content-type")
        r->contentType = QString::fromLatin1(value);
    else if (name == "www-authenticate" || name == "proxy-authenticate")
        r->challenges.append(value);
    return n;
}

// Returning 0 makes libcurl abort with a write error; perform reports tooLarge as a size failure
// instead of that error.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<Received*>(user);
    const size_t n = size * count;
    if (r->body.size() + qsizetype(n) > r->limit) {
        r->tooLarge = true;
        return 0;
    }
    r->body.append(data, qsizetype(n));
    return n;
}

// Takes the realm of the first challenge that names one. Basic realm="staff", charset="UTF-8"
// gives staff, and the unquoted Digest realm=x, nonce=1 gives x.
QString realmOf(const QList<QByteArray>& challenges)
{
    for (const QByteArray& c : challenges) {
        const qsizetype at = c.toLower().indexOf("realm=");
        if (at < 0)
            continue;
        QByteArray rest = c.mid(at + 6);
        if (rest.startsWith('"')) {
            const qsizetype end = rest.indexOf('"', 1);
            return QString::fromUtf8(rest.mid(1, end < 0 ? -1 : end - 1));
        }
        const qsizetype end = rest.indexOf(',');
        return QString::fromUtf8(rest.left(end).trimmed());
    }
    return {};
}

// Collects the schemes the challenges name, taking the first word of each and comparing without
// case.
unsigned long authMethods(const QList<QByteArray>& challenges)
{
    unsigned long mask = 0;
    for (const QByteArray& c : challenges) {
        const QByteArray scheme = c.left(c.indexOf(' ')).toLower();
        if (scheme == "basic")
            mask |= CURLAUTH_BASIC;
        else if (scheme == "digest")
            mask |= CURLAUTH_DIGEST;
        else if (scheme == "ntlm")
            mask |= CURLAUTH_NTLM;
        else if (scheme == "negotiate")
            mask |= CURLAUTH_NEGOTIATE;
    }
    // Basic alone is sent with the first request again; otherwise libcurl runs the handshake.
    return mask ? mask : CURLAUTH_ANY;
}

QString originOf(const QString& url)
{
    const QUrl u(url);
    const QString scheme = u.scheme().toLower();
    return scheme + QStringLiteral("://") + u.host().toLower() + QLatin1Char(':') +
           QString::number(u.port(scheme == QLatin1String("https") ? 443 : 80));
}

// Overwrites the characters in place before the string is cleared.
void wipe(QString& s)
{
    s.fill(QChar(u'\0'));
    s.clear();
}

// One mutex guards every kind of shared data, whatever access libcurl asks for.
void lockShare(CURL*, curl_lock_data, curl_lock_access, void* mutex)
{
    static_cast<std::mutex*>(mutex)->lock();
}

void unlockShare(CURL*, curl_lock_data, void* mutex)
{
    static_cast<std::mutex*>(mutex)->unlock();
}

// Every proxy of the process takes its connections from one cache, as WinInet's proxies did: a
// login makes a proxy of its own, whose description GET would otherwise open a new connection to
// the same server each time. It lives as long as the process.
CURLSH* sharedConnections()
{
    static std::mutex mutex;
    // If curl_share_init fails, null comes back, and CURLOPT_SHARE set to null leaves each handle
    // with its own cache.
    static CURLSH* const share = [] {
        CURLSH* s = curl_share_init();
        if (s) {
            curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lockShare);
            curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockShare);
            curl_share_setopt(s, CURLSHOPT_USERDATA, &mutex);
            // Only connections are shared; cookies and name lookups stay per handle.
            curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        }
        return s;
    }();
    return share;
}

} // namespace

CredentialsPrompt currentCredentialsPrompt()
{
    std::lock_guard lock(g_promptMutex);
    return g_prompt;
}

void SetCredentialsPrompt(CredentialsPrompt prompt)
{
    std::lock_guard lock(g_promptMutex);
    g_prompt = std::move(prompt);
}

// The handle, limits and call deadline of one transport, plus the credentials entered during its
// life. callDeadline stays Forever until startCall.
struct HttpTransport::Impl
{
    CURL* curl = nullptr;
    int connectMs = 10'000;
    int totalMs = 30'000;
    QDeadlineTimer callDeadline{QDeadlineTimer::Forever};
    qsizetype maxBody = 4 * 1024 * 1024;

    // What the user entered, for the rest of this proxy's life (one login attempt).
    struct Credentials
    {
        QString user;
        QString password;
        unsigned long methods = CURLAUTH_ANY;
        // Entered for this server only: a description may send the POST elsewhere.
        QString origin;
        // False until the user has answered a prompt for this kind of challenge.
        bool set = false;
    };
    Credentials server;
    Credentials proxy;

    // The passwords are overwritten before the handle is cleaned up and the strings are freed.
    ~Impl()
    {
        wipe(server.password);
        wipe(proxy.password);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

HttpTransport::HttpTransport() : d(std::make_unique<Impl>())
{
    InitCurlLibrary();
    d->curl = curl_easy_init();
}

HttpTransport::~HttpTransport() = default;

void HttpTransport::setTimeouts(int connectMs, int totalMs)
{
    d->connectMs = connectMs;
    d->totalMs = totalMs;
}

void HttpTransport::setMaxBodyBytes(qsizetype bytes)
{
    d->maxBody = bytes;
}

// Bounds every exchange of perform until the next startCall. For example, a 20000 ms call whose
// first exchange took 15000 ms leaves 5000 ms for the next one, even with totalMs at 30000.
void HttpTransport::startCall(int totalMs)
{
    d->callDeadline = QDeadlineTimer(totalMs);
}

HttpTransport::Reply HttpTransport::perform(const Request& request)
{
    CURL* curl = d->curl;
    if (!curl)
        throw AppError(QStringLiteral("Out of memory - URL:%1 - SOAPAction:%2")
                           .arg(Trace::safeUrl(request.url), request.soapAction));
    const QByteArray url = request.url.toUtf8();

    // Round 0 is the first try. A prompt answered there leads to exactly one more round, and a
    // second 401 or 407 goes back to the caller as a reply.
    for (int round = 0;; ++round) {
        // What is left of the call bounds this exchange; -1: no call is under way.
        const qint64 left = d->callDeadline.remainingTime();
        // remainingTime is 0 once the deadline has passed; the call then fails as a libcurl
        // time-out would, without any connection attempt.
        if (left == 0)
            throw AppError(QStringLiteral("%1 - URL:%2 - SOAPAction:%3")
                               .arg(QString::fromUtf8(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)),
                                    Trace::safeUrl(request.url), request.soapAction));
        // For example, 5000 ms left with totalMs at 30000 gives 5000, and the connect limit below
        // is cut to that as well.
        const long totalMs = left < 0 ? long(d->totalMs) : long(std::min<qint64>(d->totalMs, left));
        const long connectMs = std::min(long(d->connectMs), totalMs);
        // reset keeps the open connection, so a POST after the description may ride on it
        curl_easy_reset(curl);
        // A fresh Received for each round, so a later round's reply replaces the earlier one's.
        Received received;
        received.limit = d->maxBody;
        char errorBuffer[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;
        for (const QByteArray& h : request.headers)
            headers = curl_slist_append(headers, h.constData());

        curl_easy_setopt(curl, CURLOPT_SHARE, sharedConnections());
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        // Only http and https are allowed. Redirects are not followed, so a 3xx reaches the caller
        // as a reply.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalMs);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Borland SOAP 1.2");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        if (request.post) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // libcurl does not copy POSTFIELDS; it reads request.body, which lives through this
            // whole call.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        // Byte copies held in this scope, since libcurl is given their pointers; the password
        // copies are zeroed after the exchange.
        QByteArray user, password, proxyUser, proxyPassword;
        const QString requestOrigin = originOf(request.url);
        // Server credentials go only to the origin they were entered for, so a description that
        // sends the POST elsewhere does not pass them on. Proxy credentials go with every request.
        if (d->server.set && d->server.origin == requestOrigin) {
            user = d->server.user.toUtf8();
            password = d->server.password.toUtf8();
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, d->server.methods);
        }
        if (d->proxy.set) {
            proxyUser = d->proxy.user.toUtf8();
            proxyPassword = d->proxy.password.toUtf8();
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.constData());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.constData());
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, d->proxy.methods);
        }

        QElapsedTimer clock;
        if (Trace::writer())
            clock.start();
        const CURLcode rc = curl_easy_perform(curl);
        if (Trace* trace = Trace::writer())
            trace->httpExchange(request.post ? QStringLiteral("POST") : QStringLiteral("GET"), request.url,
                                rc == CURLE_OK ? received.status : 0, clock.elapsed(),
                                rc == CURLE_OK ? QString() : QString::fromUtf8(curl_easy_strerror(rc)));
        // Read before the handle is cleared, since both values describe this exchange.
        long osErrno = 0, connectCode = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        // The handle must not point at buffers that die with this round.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(curl, CURLOPT_USERNAME, "");
        curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, "");
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, "");
        curl_slist_free_all(headers);
        password.fill('\0');
        proxyPassword.fill('\0');

        // A proxy that answers 407 to CONNECT makes libcurl fail instead of delivering a reply.
        // The connect code tells that case apart so it can take the prompt path.
        const bool proxyChallenge = rc != CURLE_OK && connectCode == 407;
        if (rc != CURLE_OK && !proxyChallenge) {
            // An unreachable or downed network is reported as a cancelled operation, not as a
            // failure with text.
            if (rc == CURLE_COULDNT_CONNECT && (osErrno == ENETUNREACH || osErrno == ENETDOWN))
                throw OperationAborted();
            QString text;
            // The size limit explains the write error better than libcurl's text would.
            if (received.tooLarge) {
                text = QStringLiteral("The reply is larger than %1 bytes").arg(d->maxBody);
            } else {
                text = QString::fromUtf8(curl_easy_strerror(rc));
                const QString detail = QString::fromUtf8(errorBuffer).trimmed();
                if (!detail.isEmpty() && detail != text)
                    text += QStringLiteral(": ") + detail;
                // libcurl names the failure but not always the system's reason for it
                const QString reason = osErrno ? QString::fromLocal8Bit(std::strerror(int(osErrno))) : QString();
                if (!reason.isEmpty() && !text.contains(reason))
                    text += QStringLiteral(" (%1)").arg(reason);
            }
            // Line ends left by the error buffer or strerror are cut, so the message stays on one
            // line.
            while (text.endsWith(u'\n') || text.endsWith(u'\r'))
                text.chop(1);
            // libcurl's own text may name the address as well.
            text.replace(request.url, Trace::safeUrl(request.url));
            throw AppError(QStringLiteral("%1 - URL:%2 - SOAPAction:%3")
                               .arg(text, Trace::safeUrl(request.url), request.soapAction));
        }

        const long status = proxyChallenge ? 407 : received.status;
        if ((status == 401 || status == 407) && round == 0) {
            const CredentialsPrompt prompt = currentCredentialsPrompt();
            if (!prompt)
                throw OperationAborted();
            Impl::Credentials entered;
            const CredentialsRequest ask{Trace::safeUrl(request.url), realmOf(received.challenges), status == 407};
            QElapsedTimer asking;
            asking.start();
            // The prompt fills user and password in place; its result tells whether the user gave
            // them.
            const bool given = prompt(ask, entered.user, entered.password);
            // The bound is the server's time, not the user's.
            if (!d->callDeadline.isForever())
                d->callDeadline += asking.elapsed();
            if (!given) {
                wipe(entered.password);
                throw OperationAborted();
            }
            entered.methods = authMethods(received.challenges);
            entered.origin = requestOrigin;
            entered.set = true;
            // A 407 fills the proxy slot and a 401 the server slot; the old password in that slot
            // is overwritten before the new credentials replace it.
            Impl::Credentials& slot = status == 407 ? d->proxy : d->server;
            wipe(slot.password);
            slot = std::move(entered);
            // The same request is sent again, now with the stored credentials.
            continue;
        }
        // A proxy 407 that remains after the second round comes back as a reply with no body, as
        // libcurl delivered none.
        if (proxyChallenge)
            return Reply{407, QStringLiteral("Proxy Authentication Required"), std::nullopt, {}};
        // Any other status, 4xx and 5xx included, goes to the caller to judge, with the body of
        // the final response.
        return Reply{status, received.statusText, received.contentType, std::move(received.body)};
    }
}
