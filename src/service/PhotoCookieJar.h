#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <vector>

// The photo client's cookies, held in memory for its life. Kept here rather than in libcurl's
// cookie engine because libcurl writes its Cookie header before the request's own headers, and
// the photo request sends Cookie last.
class PhotoCookieJar
{
public:
    // Takes the cookies of one Set-Cookie header of a reply to url; a cookie for a domain the
    // host does not belong to is dropped, one that has expired removes its namesake.
    void store(const QUrl& url, const QByteArray& setCookie, const QDateTime& now = QDateTime::currentDateTimeUtc());
    // "name=value; name2=value2" of the cookies for url (longest path first), empty when none.
    QByteArray cookieHeader(const QUrl& url, const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

private:
    struct Cookie
    {
        QByteArray name;
        QByteArray value;
        QString domain;
        bool hostOnly = true;
        QString path;
        bool secure = false;
        QDateTime expires; // invalid: until the client ends
        qint64 order = 0;
    };

    std::vector<Cookie> m_cookies;
    qint64 m_nextOrder = 0;
};
