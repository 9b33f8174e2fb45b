#include "Trace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool Trace::start(const QString& path, QString* error)
{
    stop();
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW: a trace file name in a shared folder must not be redirected by a planted link.
    // O_NONBLOCK: a FIFO in its place must not hold the start until someone reads it.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The trace names staff and devices: only a file of this user's that nobody else can read
    // or write is appended to, never one that someone else made or left open.
    struct stat info = {};
    QString problem;
    if (::fstat(fd, &info) != 0)
        problem = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(info.st_mode))
        problem = QStringLiteral("not a regular file");
    else if (info.st_uid != ::geteuid())
        problem = QStringLiteral("belongs to user %1, not to user %2").arg(info.st_uid).arg(::geteuid());
    else if (info.st_mode & (S_IRWXG | S_IRWXO))
        problem = QStringLiteral("open to other users (mode %1); chmod 600 it or name another file")
                      .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (!problem.isEmpty()) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, problem);
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    s_writer = new Trace(fd);
    return true;
}

bool Trace::startFromEnvironment(QString* error)
{
    const QByteArray path = qgetenv("VANTREL_TRACE");
    if (path.isEmpty())
        return true;
    return start(QFile::decodeName(path), error);
}

void Trace::stop()
{
    Trace* writer = s_writer;
    s_writer = nullptr;
    delete writer;
}

Trace::Trace(int fd) : m_fd(fd) {}

Trace::~Trace()
{
    ::close(m_fd);
}

void Trace::controlCall(const QString& method, const QJsonArray& arguments, qint32 result, const QJsonValue& lastError)
{
    write(QStringLiteral("control"), {{QStringLiteral("method"), method},
                                      {QStringLiteral("arguments"), arguments},
                                      {QStringLiteral("result"), result},
                                      {QStringLiteral("lastError"), lastError}});
}

void Trace::controlFailure(const QString& method, const QJsonArray& arguments, qint32 status, const QString& message)
{
    write(QStringLiteral("control"), {{QStringLiteral("method"), method},
                                      {QStringLiteral("arguments"), arguments},
                                      {QStringLiteral("status"), status},
                                      {QStringLiteral("error"), message}});
}

void Trace::notification(const QString& kind, const QString& text, std::optional<int> flags, bool shown)
{
    QJsonObject fields{
        {QStringLiteral("call"), kind}, {QStringLiteral("text"), text}, {QStringLiteral("shown"), shown}};
    if (flags)
        fields.insert(QStringLiteral("flags"), *flags);
    write(QStringLiteral("notification"), std::move(fields));
}

void Trace::httpExchange(const QString& method, const QString& url, long status, qint64 milliseconds,
                         const QString& error)
{
    QJsonObject fields{{QStringLiteral("method"), method},
                       {QStringLiteral("url"), safeUrl(url)},
                       {QStringLiteral("status"), qint64(status)},
                       {QStringLiteral("ms"), milliseconds}};
    if (!error.isEmpty())
        fields.insert(QStringLiteral("error"), error);
    write(QStringLiteral("http"), std::move(fields));
}

QString Trace::safeUrl(const QString& url)
{
    // By the text, not by QUrl: an address QUrl finds invalid still reaches libcurl, which
    // would take whatever stands before an "@" in the authority as the credentials.
    const qsizetype scheme = url.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    qsizetype end = url.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = url.indexOf(stop, start);
        if (at >= 0 && at < end)
            end = at;
    }
    if (end <= start)
        return url;
    const qsizetype at = url.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at < start)
        return url;
    return url.left(start) + url.mid(at + 1);
}

void Trace::write(const QString& kind, QJsonObject fields)
{
    fields.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    fields.insert(QStringLiteral("kind"), kind);
    QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    line.append('\n');
    std::lock_guard lock(m_mutex);
    // One write per line on an O_APPEND file: lines of two processes never interleave, and a
    // crash right after a call still leaves the line on disk.
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}
