/*
 * Downloads a staff photo over plain HTTP with one libcurl handle that is reused for every call,
 * and returns it decoded as a JPEG no larger than ShownSize needs. Fetch builds its own header
 * list and sets every option it relies on again on each call. The two callbacks collect the
 * status, whether a Location header came, the Set-Cookie values and the body into a Received.
 * Cookies live in the Impl's PhotoCookieJar: each reply's cookies are stored, and the matching
 * ones are sent as the last header of later requests. Every failure, from a bad address to an
 * undecodable picture, ends in an AppError that names the address in its trace-safe form.
 */
#include "HeadPhotoClient.h"

#include "CurlLibrary.h"
#include "JpegImage.h"
#include "PhotoCookieJar.h"

#include "common/AppError.h"
#include "shell/Trace.h"

#include <QElapsedTimer>
#include <QUrl>

#include <curl/curl.h>

#include <cstring>

namespace {

// What one exchange delivered. A new status line empties everything but tooLarge, so only the
// final response of the exchange counts.
struct Received
{
    long status = 0;
    bool hasLocation = false;
    QList<QByteArray> setCookies;
    QByteArray body;
    bool tooLarge = false;
};

// libcurl passes one header line per call, line end included, and trimming lets the prefix tests
// match. Names compare without case; the status line is known only by its HTTP/ prefix. For
// example, HTTP/1.1 200 OK splits into parts whose second is 200. Returning n tells libcurl that
// the line was taken.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<Received*>(user);
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
    if (line.startsWith("HTTP/")) {
        const QList<QByteArray> parts = line.split(' ');
        r->status = parts.size() > 1 ? parts[1].toLong() : 0;
        r->hasLocation = false;
        r->setCookies.clear();
        r->body.clear();
    } else if (line.toLower().startsWith("location:")) {
        r->hasLocation = true;
    } else if (line.toLower().startsWith("set-cookie:")) {
        // 11 is the length of set-cookie:, so the value starts just after the name and colon.
        r->setCookies.append(line.mid(11).trimmed());
    }
    return n;
}

// Returning 0 instead of n makes libcurl abort the transfer with a write error; tooLarge lets
// Fetch report the size instead of that error. With 8 MiB allowed, a body of exactly 8 MiB passes
// and one byte more fails.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* r = static_cast<Received*>(user);
    const size_t n = size * count;
    if (r->body.size() + qsizetype(n) > HeadPhotoClient::MaxBodyBytes) {
        r->tooLarge = true;
        return 0;
    }
    r->body.append(data, qsizetype(n));
    return n;
}

} // namespace

// Per-client state: the handle lives as long as the client, and the time-outs keep the header's
// defaults until setTimeouts.
struct HeadPhotoClient::Impl
{
    CURL* curl = nullptr;
    int connectMs = DefaultConnectTimeoutMs;
    int readMs = DefaultReadTimeoutMs;
    int totalMs = DefaultTotalTimeoutMs;
    PhotoCookieJar cookies;
};

HeadPhotoClient::HeadPhotoClient() : d(std::make_unique<Impl>())
{
    // Must run before curl_easy_init. A null handle is tolerated here and reported by Fetch as Out
    // of memory.
    InitCurlLibrary();
    d->curl = curl_easy_init();
}

HeadPhotoClient::~HeadPhotoClient()
{
    if (d->curl)
        curl_easy_cleanup(d->curl);
}

// Used from the next Fetch on, which passes the values to libcurl as they are.
void HeadPhotoClient::setTimeouts(int connectMs, int readMs, int totalMs)
{
    d->connectMs = connectMs;
    d->readMs = readMs;
    d->totalMs = totalMs;
}

// A host with a colon is an IPv6 literal and is bracketed; other names go to their ASCII form, or
// to UTF-8 when that form comes out empty. For example, host photos with port 8080 gives Host:
// photos:8080, while port 80 gives Host: photos, and so does -1 from a URL without a port.
QByteArray HeadPhotoClient::hostHeader(const QString& host, int port)
{
    QByteArray name = host.contains(u':') ? "[" + host.toLatin1() + "]" : QUrl::toAce(host);
    if (name.isEmpty())
        name = host.toUtf8();
    QByteArray h = "Host: " + name;
    if (port > 0 && port != 80)
        h += ":" + QByteArray::number(port);
    return h;
}

QImage HeadPhotoClient::Fetch(const QString& address)
{
    // What the messages below name.
    const QString shown = Trace::safeUrl(address);
    // No base to resolve a relative address against, on purpose: a photo comes from where the
    // record says, never from wherever the previous one came from.
    const QUrl url(address);
    // A relative or host-less address is refused before any network use.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw AppError(QStringLiteral("Invalid photo address: %1").arg(shown));
    CURL* curl = d->curl;
    if (!curl)
        throw AppError(QStringLiteral("Out of memory"));

    const QByteArray target = address.toUtf8();
    Received received;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    // Set as our own headers so that libcurl's default Accept goes and the order is ours.
    headers = curl_slist_append(headers, hostHeader(url.host(), url.port(80)).constData());
    // Asks for an unencoded body, since libcurl is not told to undo any content encoding and the
    // JPEG check reads the bytes as they arrive.
    headers = curl_slist_append(headers, "Accept: text/html, */*");
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    headers = curl_slist_append(headers, "User-Agent: Mozilla/3.0 (compatible; Indy Library)");
    // Cookie comes last, after the headers above; libcurl's own cookie engine would put it first.
    const QByteArray cookies = d->cookies.cookieHeader(url);
    if (!cookies.isEmpty())
        headers = curl_slist_append(headers, ("Cookie: " + cookies).constData());

    curl_easy_setopt(curl, CURLOPT_URL, target.constData());
    // Only http is allowed, so an address with any other scheme fails in libcurl instead of being
    // fetched.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed; a Location header makes the reply fail below even when its
    // status is 2xx.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_NONE));
    // Never a proxy, whatever http_proxy, HTTP_PROXY or all_proxy say.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(d->connectMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(d->totalMs));
    // libcurl has no per-read time-out; less than one byte a second over the read time-out is one.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up to whole seconds: 10000 ms gives 10 s, and 1500 ms gives 2 s.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long((d->readMs + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);

    QElapsedTimer clock;
    // The clock runs only while a trace is written, the only place its elapsed time is used.
    if (Trace::writer())
        clock.start();
    const CURLcode rc = curl_easy_perform(curl);
    if (Trace* trace = Trace::writer())
        trace->httpExchange(QStringLiteral("GET"), address, rc == CURLE_OK ? received.status : 0, clock.elapsed(),
                            rc == CURLE_OK ? QString() : QString::fromUtf8(curl_easy_strerror(rc)));
    // Options that point at this call's locals are cleared before those go out of scope, because
    // the handle outlives the call.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_slist_free_all(headers);
    // Whatever the reply is, the cookies it sets are kept.
    for (const QByteArray& setCookie : received.setCookies)
        d->cookies.store(url, setCookie);

    // Checked first, because onBody's refusal also leaves rc as a write error whose text would
    // hide the cause.
    if (received.tooLarge)
        throw AppError(QStringLiteral("Photo larger than %1 bytes: %2").arg(MaxBodyBytes).arg(shown));
    if (rc != CURLE_OK) {
        QString text = QString::fromUtf8(curl_easy_strerror(rc));
        if (errorBuffer[0])
            text += QStringLiteral(": ") + QString::fromUtf8(errorBuffer).trimmed();
        long osErrno = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
        // libcurl names the failure but not always the system's reason for it
        const QString reason = osErrno ? QString::fromLocal8Bit(std::strerror(int(osErrno))) : QString();
        if (!reason.isEmpty() && !text.contains(reason))
            text += QStringLiteral(" (%1)").arg(reason);
        throw AppError(QStringLiteral("%1 - URL:%2").arg(text, shown));
    }
    // Any status outside 200 to 299 fails, and so does a 2xx reply that carries Location.
    if (received.status < 200 || received.status > 299 || received.hasLocation)
        throw AppError(QStringLiteral("Photo not delivered (HTTP %1): %2").arg(received.status).arg(shown));
    if (received.body.isEmpty())
        throw AppError(QStringLiteral("Empty photo: %1").arg(shown));
    // Bytes that are not JPEG are refused before decoding, so the message tells a wrong type apart
    // from a damaged picture.
    if (!JpegImage::hasValidHeader(received.body))
        throw AppError(QStringLiteral("Photo is not a JPEG picture: %1").arg(shown));
    QImage image = JpegImage::decode(received.body, ShownSize);
    if (image.isNull())
        throw AppError(QStringLiteral("Photo cannot be decoded: %1").arg(shown));
    return image;
}
