#include "TerminalControl.h"

#include "common/AppError.h"
#include "common/GbkText.h"
#include "service/ClientInterface.h"
#include "shell/ErrorGuard.h"
#include "shell/Notify.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

const QString kBringToFront = QStringLiteral("raise");
const QString kNoticeTooLong = QStringLiteral("通知内容最大长度不超过30个字符");
// A terminal that holds the lock but is still opening its socket gets this long.
constexpr int kClaimRetryMs = 5000;
// The running terminal may be inside a device call (5 s) or a login (longer) when asked.
constexpr int kRaiseReplyMs = 15000;

} // namespace

TerminalControl::Claim TerminalControl::claim(QString* message)
{
    try {
        m_place = ControlChannel::locate();
        const QDeadlineTimer deadline(kClaimRetryMs);
        for (;;) {
            if (m_lock.tryLock(m_place.lockPath)) {
                m_server.emplace();
                m_server->listen(m_place);
                m_server->setHandler([this](const QJsonObject& request) { return handle(request); });
                return Claim::Claimed;
            }
            try {
                const QJsonObject reply =
                    ControlChannel::request(m_place, {{QStringLiteral("command"), kBringToFront}}, 2000, kRaiseReplyMs);
                if (message)
                    *message = reply.value(QStringLiteral("ok")).toBool()
                                   ? QStringLiteral("Vantrel is already running; it was brought to the front.")
                                   : QStringLiteral("Vantrel is already running: ") +
                                         reply.value(QStringLiteral("message")).toString();
                return Claim::AlreadyRunning;
            } catch (const AppError& error) {
                // The lock holder may be between taking the lock and opening its socket.
                if (deadline.hasExpired()) {
                    if (message)
                        *message = QStringLiteral("Vantrel is already running but does not answer: ") + error.message();
                    return Claim::AlreadyRunning;
                }
                QThread::msleep(100);
            }
        }
    } catch (const AppError& error) {
        m_server.reset();
        if (message)
            *message = QStringLiteral("no control socket, a second start cannot be detected: ") + error.message();
        return Claim::Unavailable;
    }
}

void TerminalControl::setActions(ServiceActions* actions, const OperTimer* busyTimer)
{
    m_actions = actions;
    m_busyTimer = busyTimer;
    if (!actions)
        return;
    // The notice action asks the dialog; a control command has made its choice already.
    actions->askNotice = [this, ask = std::move(actions->askNotice)]() -> std::optional<NoticeChoice> {
        if (m_pendingNotice)
            return std::exchange(m_pendingNotice, std::nullopt);
        return ask ? ask() : std::nullopt;
    };
}

void TerminalControl::setBringToFront(std::function<void()> bringToFront)
{
    m_bringToFront = std::move(bringToFront);
}

void TerminalControl::setOnDuty(const QString& loginName, const Staff& staff)
{
    m_onDuty = true;
    m_loginName = loginName;
    m_workNo = staff.st_vCode;
    m_name = staff.st_vName;
    m_department = staff.sDeptName;
}

QJsonObject TerminalControl::handle(const QJsonObject& request)
{
    const QString command = request.value(QStringLiteral("command")).toString();
    if (command == kBringToFront)
        return bringToFront();
    if (command == QLatin1String("status"))
        return status();
    static const QStringList actions = {QStringLiteral("welcome"), QStringLiteral("appraise"), QStringLiteral("pause"),
                                        QStringLiteral("resume"), QStringLiteral("notice")};
    if (!actions.contains(command))
        return ControlReply(false, QStringLiteral("unknown command '%1'").arg(command));
    if (!m_onDuty || !m_actions)
        return ControlReply(false, QStringLiteral("not logged on: no staff member is on duty at this terminal"));
    // Each button is there only in its state: the resume button covers the pause button.
    if (command == QLatin1String("welcome"))
        return runAction(&ServiceActions::Welcome);
    if (command == QLatin1String("appraise"))
        return runAction(&ServiceActions::Appraise);
    if (command == QLatin1String("pause")) {
        if (m_actions->isPaused())
            return ControlReply(false, QStringLiteral("service is paused already"));
        return runAction(&ServiceActions::Pause);
    }
    if (command == QLatin1String("resume")) {
        if (!m_actions->isPaused())
            return ControlReply(false, QStringLiteral("service is not paused"));
        return runAction(&ServiceActions::Resume);
    }
    return notice(request);
}

QJsonObject TerminalControl::bringToFront()
{
    if (m_bringToFront)
        m_bringToFront();
    return ControlReply(true);
}

QJsonObject TerminalControl::status() const
{
    QJsonObject reply = ControlReply(true);
    const bool onDuty = m_onDuty && m_actions;
    reply.insert(QStringLiteral("onDuty"), onDuty);
    if (onDuty) {
        reply.insert(QStringLiteral("login"), m_loginName);
        reply.insert(QStringLiteral("workNo"), m_workNo);
        reply.insert(QStringLiteral("name"), m_name);
        reply.insert(QStringLiteral("department"), m_department);
        reply.insert(QStringLiteral("paused"), m_actions->isPaused());
    }
    reply.insert(QStringLiteral("busy"), m_busyTimer && m_busyTimer->isActive());
    return reply;
}

QJsonObject TerminalControl::runAction(void (ServiceActions::*action)())
{
    QStringList failures;
    const QMetaObject::Connection failed = QObject::connect(m_actions.data(), &ServiceActions::actionFailed,
                                                            [&failures](const QString& text) { failures << text; });
    const auto disconnect = qScopeGuard([&failed] { QObject::disconnect(failed); });
    try {
        (m_actions.data()->*action)();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        m_pendingNotice.reset();
        // The operator learns of it as after a click, once the caller has its answer.
        QTimer::singleShot(0, qApp, [error] { ShowDefaultErrorBox(error); });
        return ControlReply(false, ExceptionMessage(error));
    }
    m_pendingNotice.reset();
    if (failures.isEmpty())
        return ControlReply(true);
    const QString reason = failures.join(QLatin1Char('\n'));
    return ControlReply(false,
                        reason.isEmpty() ? QStringLiteral("the device reported a failure without a text") : reason);
}

QJsonObject TerminalControl::notice(const QJsonObject& request)
{
    static const QMap<QString, qint32> modes = {
        {QStringLiteral("display"), 0}, {QStringLiteral("voice"), 1}, {QStringLiteral("both"), 2}};
    const QString mode = request.value(QStringLiteral("mode")).toString(QStringLiteral("both"));
    if (!modes.contains(mode))
        return ControlReply(false, QStringLiteral("unknown notice mode '%1' (display, voice or both)").arg(mode));
    const QJsonValue text = request.value(QStringLiteral("text"));
    if (!text.isString())
        return ControlReply(false, QStringLiteral("no notice text"));
    if (GbkText::gbkLength(text.toString()) > kMaxNoticeGbkBytes)
        return ControlReply(false, kNoticeTooLong);
    m_pendingNotice = NoticeChoice{modes.value(mode), text.toString()};
    return runAction(&ServiceActions::Notice);
}
