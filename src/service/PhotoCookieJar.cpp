/*
 * Parses Set-Cookie headers into an in-memory list and builds the Cookie header of a request from
 * that list. store reads the name=value pair and the Domain, Path, Secure, Max-Age and Expires
 * attributes, and a cookie of the same name, domain and path replaces the old one while keeping
 * its order. cookieHeader filters by expiry, Secure, domain and path, then sorts the matches. The
 * order counter ties both together: it keeps cookies of equal path length in the order they were
 * first set.
 */
#include "PhotoCookieJar.h"

#include <algorithm>

namespace {

// host is host or below it ("a.b.example" in "b.example"), never a part of a name ("xexample").
bool domainMatches(const QString& host, const QString& domain)
{
    // Example: "a.b.example" against "b.example" ends in ".b.example" and matches; "xexample"
    // against "example" does not end in ".example" and does not match.
    if (host == domain)
        return true;
    return host.endsWith(QLatin1Char('.') + domain) && !domain.isEmpty();
}

bool pathMatches(const QString& requestPath, const QString& cookiePath)
{
    if (requestPath == cookiePath)
        return true;
    if (!requestPath.startsWith(cookiePath))
        return false;
    // Only a whole segment counts: cookie path "/docs" matches "/docs/a", where the next character
    // is '/', but not "/docsx"; a cookie path ending in '/' matches any request path it prefixes.
    return cookiePath.endsWith(QLatin1Char('/')) || requestPath.at(cookiePath.size()) == QLatin1Char('/');
}

QString defaultPath(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // The directory of the request path: "/a/b/c" gives "/a/b"; "/a", an empty path or one not
    // starting with '/' gives "/".
    if (!path.startsWith(QLatin1Char('/')) || slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

} // namespace

void PhotoCookieJar::store(const QUrl& url, const QByteArray& setCookie, const QDateTime& now)
{
    const QList<QByteArray> parts = setCookie.split(';');
    const QByteArray pair = parts.value(0).trimmed();
    const qsizetype eq = pair.indexOf('=');
    // A header whose first part has no '=' or has an empty name stores nothing.
    if (eq <= 0)
        return;
    const QString host = url.host().toLower();
    Cookie cookie;
    cookie.name = pair.left(eq).trimmed();
    cookie.value = pair.mid(eq + 1).trimmed();
    cookie.domain = host;
    cookie.path = defaultPath(url);
    bool expired = false;
    bool maxAgeSeen = false;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray attribute = parts[i].trimmed();
        const qsizetype at = attribute.indexOf('=');
        const QByteArray key = (at < 0 ? attribute : attribute.left(at)).trimmed().toLower();
        const QByteArray value = at < 0 ? QByteArray() : attribute.mid(at + 1).trimmed();
        if (key == "domain" && !value.isEmpty()) {
            QString domain = QString::fromLatin1(value).toLower();
            if (domain.startsWith(QLatin1Char('.')))
                domain.remove(0, 1);
            // A server sets cookies for itself and the domains above it, never for another.
            if (!domainMatches(host, domain))
                return;
            cookie.domain = domain;
            cookie.hostOnly = false;
        } else if (key == "path" && value.startsWith('/')) {
            cookie.path = QString::fromLatin1(value);
        } else if (key == "secure") {
            cookie.secure = true;
        } else if (key == "max-age") {
            bool ok = false;
            const qint64 seconds = value.toLongLong(&ok);
            if (ok) {
                maxAgeSeen = true;
                // Max-Age wins over Expires: once Max-Age is seen, later Expires attributes are
                // skipped, and a later Max-Age overwrites an earlier Expires. A value of zero or
                // less marks the cookie expired.
                expired = seconds <= 0;
                cookie.expires = expired ? QDateTime() : now.addSecs(seconds);
            }
        } else if (key == "expires" && !maxAgeSeen) {
            // HTTP dates end in "GMT", which Qt's RFC 2822 reader does not take.
            QString text = QString::fromLatin1(value).trimmed();
            if (text.endsWith(QLatin1String(" GMT"), Qt::CaseInsensitive) ||
                text.endsWith(QLatin1String(" UTC"), Qt::CaseInsensitive))
                text = text.left(text.size() - 4) + QStringLiteral(" +0000");
            const QDateTime when = QDateTime::fromString(text, Qt::RFC2822Date);
            if (when.isValid()) {
                expired = when <= now;
                cookie.expires = when;
            }
        }
    }
    const auto same = [&](const Cookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    };
    const auto old = std::find_if(m_cookies.begin(), m_cookies.end(), same);
    // A replacement keeps the old cookie's order, so it stays where it was among cookies of equal
    // path length; an expired cookie only erases the old one.
    if (old != m_cookies.end()) {
        cookie.order = old->order;
        m_cookies.erase(old);
    } else {
        cookie.order = m_nextOrder++;
    }
    if (!expired)
        m_cookies.push_back(std::move(cookie));
}

QByteArray PhotoCookieJar::cookieHeader(const QUrl& url, const QDateTime& now) const
{
    const QString host = url.host().toLower();
    // A URL with no path is matched as "/".
    const QString path = url.path(QUrl::FullyEncoded).isEmpty() ? QStringLiteral("/") : url.path(QUrl::FullyEncoded);
    std::vector<const Cookie*> matching;
    for (const Cookie& c : m_cookies) {
        // The photo client speaks plain HTTP only: a secure cookie never leaves.
        if (c.secure || (c.expires.isValid() && c.expires <= now))
            continue;
        if (c.hostOnly ? host != c.domain : !domainMatches(host, c.domain))
            continue;
        if (pathMatches(path, c.path))
            matching.push_back(&c);
    }
    std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
        // Longer path first, then the earlier set cookie: "/docs" with order 1 comes before "/"
        // with order 0.
        return a->path.size() != b->path.size() ? a->path.size() > b->path.size() : a->order < b->order;
    });
    QByteArray header;
    for (const Cookie* c : matching) {
        if (!header.isEmpty())
            header += "; ";
        header += c->name + '=' + c->value;
    }
    return header;
}
