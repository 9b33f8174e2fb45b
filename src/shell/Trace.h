#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <mutex>
#include <optional>

// The opt-in trace for support: one JSON line per control call, per notification and per HTTP
// exchange, appended to a file the user named (VANTREL_TRACE or --trace). Off by default; a
// trace point then costs one null check: `if (Trace* t = Trace::writer()) t->...`.
//
// What never goes in: the password (callers leave it out of the arguments), bodies and headers
// of HTTP exchanges, and the user:password part of addresses.
class Trace
{
public:
    // The writer in use; null while tracing is off.
    static Trace* writer() { return s_writer; }

    // Appends to path (created with mode 0600) from now on: a regular file of this user's with no
    // rights for group or others, never a link. On failure tracing stays off and error, when
    // given, says why.
    static bool start(const QString& path, QString* error = nullptr);
    // Starts with the file named by VANTREL_TRACE, if any; see start().
    static bool startFromEnvironment(QString* error = nullptr);
    static void stop();

    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // A call on the evaluator control that returned a status: its result and what LastError
    // held afterwards (null, text or number).
    void controlCall(const QString& method, const QJsonArray& arguments, qint32 result, const QJsonValue& lastError);
    // A call on the evaluator control that failed with a status (an exception for the caller).
    void controlFailure(const QString& method, const QJsonArray& arguments, qint32 status, const QString& message);
    // ShowTip (flags empty) or ShowMessageBox; shown: whether the operator got to see it.
    void notification(const QString& kind, const QString& text, std::optional<int> flags, bool shown);
    // One HTTP exchange; status 0 and error set when no reply came.
    void httpExchange(const QString& method, const QString& url, long status, qint64 milliseconds,
                      const QString& error = {});

    // The address with any user name and password taken out.
    static QString safeUrl(const QString& url);

private:
    explicit Trace(int fd);
    void write(const QString& kind, QJsonObject fields);

    inline static Trace* s_writer = nullptr;
    int m_fd;
    std::mutex m_mutex;
};
