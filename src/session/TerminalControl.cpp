/*
 * Allows one terminal per user and display and lets the running terminal be driven from outside.
 * claim takes a lock file and opens the control socket; when another instance holds the lock, it
 * asks that instance to come to the front instead. handle then answers each request on the socket:
 * status, raise, the service actions and notices. An action command succeeds only after setActions
 * and setOnDuty have been called. A notice command passes its choice to ServiceActions through
 * m_pendingNotice, which the wrapped askNotice hands out in place of the dialog.
 */
#include "TerminalControl.h"

#include "common/AppError.h"
#include "common/NoticeText.h"
#include "service/ClientInterface.h"
#include "shell/ControlProtocol.h"
#include "shell/ErrorGuard.h"
#include "shell/Notify.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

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
            // Whoever gets the lock opens the socket. The handler captures this, so the object
            // must outlive the server.
            if (m_lock.tryLock(m_place.lockPath)) {
                m_server.emplace();
                m_server->listen(m_place);
                m_server->setHandler([this](const QJsonObject& request) { return handle(request); });
                return Claim::Claimed;
            }
            // The lock is held elsewhere, so a Raise is sent. Any reply, even a refusal, means
            // another terminal is running.
            try {
                const QJsonObject reply = ControlChannel::request(
                    m_place, {{ControlProtocol::CommandField, ControlProtocol::Raise}}, 2000, kRaiseReplyMs);
                if (message)
                    *message = reply.value(ControlProtocol::OkField).toBool()
                                   ? QStringLiteral("Vantrel is already running; it was brought to the front.")
                                   : QStringLiteral("Vantrel is already running: ") +
                                         reply.value(ControlProtocol::MessageField).toString();
                return Claim::AlreadyRunning;
            } catch (const AppError& error) {
                // The lock holder may be between taking the lock and opening its socket.
                if (deadline.hasExpired()) {
                    if (message)
                        *message = QStringLiteral("Vantrel is already running but does not answer: ") + error.message();
                    return Claim::AlreadyRunning;
                }
                // Retries every 100 ms until the 5 s deadline runs out, blocking the calling
                // thread meanwhile.
                QThread::msleep(100);
            }
        }
    } catch (const AppError& error) {
        // An AppError thrown outside the inner try, by locate or while opening the server, lands
        // here, and any server already made is discarded.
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
    const QString command = request.value(ControlProtocol::CommandField).toString();
    if (command == ControlProtocol::Raise)
        return bringToFront();
    if (command == ControlProtocol::Status)
        return status();
    // Unknown commands are refused before the duty check, so a mistyped command is reported as
    // unknown even when nobody is on duty.
    if (!ControlProtocol::Actions.contains(command))
        return ControlReply(false, QStringLiteral("unknown command '%1'").arg(command));
    // Every action needs a staff member on duty and a set of actions.
    if (!m_onDuty || !m_actions)
        return ControlReply(false, QStringLiteral("not logged on: no staff member is on duty at this terminal"));
    // Each button is there only in its state: the resume button covers the pause button.
    if (command == ControlProtocol::Welcome)
        return runAction(&ServiceActions::Welcome);
    if (command == ControlProtocol::Appraise)
        return runAction(&ServiceActions::Appraise);
    // Pause and Resume are refused in the wrong state instead of being run.
    if (command == ControlProtocol::Pause) {
        if (m_actions->isPaused())
            return ControlReply(false, QStringLiteral("service is paused already"));
        return runAction(&ServiceActions::Pause);
    }
    if (command == ControlProtocol::Resume) {
        if (!m_actions->isPaused())
            return ControlReply(false, QStringLiteral("service is not paused"));
        return runAction(&ServiceActions::Resume);
    }
    // Any other command listed in Actions is handled as a notice.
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
    // Being on duty needs both setOnDuty and actions; without actions, the staff fields are left
    // out.
    const bool onDuty = m_onDuty && m_actions;
    namespace Field = ControlProtocol::StatusField;
    reply.insert(Field::OnDuty, onDuty);
    if (onDuty) {
        reply.insert(Field::Login, m_loginName);
        reply.insert(Field::WorkNo, m_workNo);
        reply.insert(Field::Name, m_name);
        reply.insert(Field::Department, m_department);
        reply.insert(Field::Paused, m_actions->isPaused());
    }
    // Busy is reported whether or not anyone is on duty.
    reply.insert(Field::Busy, m_busyTimer && m_busyTimer->isActive());
    return reply;
}

QJsonObject TerminalControl::runAction(void (ServiceActions::*action)())
{
    QStringList failures;
    // actionFailed signals emitted while the action runs are collected. The scope guard
    // disconnects on every return, including after an exception.
    const QMetaObject::Connection failed = QObject::connect(m_actions.data(), &ServiceActions::actionFailed,
                                                            [&failures](const QString& text) { failures << text; });
    const auto disconnect = qScopeGuard([&failed] { QObject::disconnect(failed); });
    try {
        (m_actions.data()->*action)();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // The pending notice is cleared on both paths, so an unused choice is never handed to a
        // later dialog.
        m_pendingNotice.reset();
        // The operator learns of it as after a click, once the caller has its answer.
        QTimer::singleShot(0, qApp, [error] { ShowDefaultErrorBox(error); });
        return ControlReply(false, ExceptionMessage(error));
    }
    m_pendingNotice.reset();
    if (failures.isEmpty())
        return ControlReply(true);
    const QString reason = failures.join(QLatin1Char('\n'));
    // A single failure with empty text joins to an empty reason, so a fixed text is given instead.
    return ControlReply(false,
                        reason.isEmpty() ? QStringLiteral("the device reported a failure without a text") : reason);
}

QJsonObject TerminalControl::notice(const QJsonObject& request)
{
    // When no mode is given, DefaultNoticeMode is used.
    const QString mode = request.value(ControlProtocol::ModeField).toString(ControlProtocol::DefaultNoticeMode);
    const std::optional<qint32> value = ControlProtocol::noticeMode(mode);
    if (!value)
        return ControlReply(
            false, QStringLiteral("unknown notice mode '%1' (%2)")
                       .arg(mode, ControlProtocol::noticeModeNames(QStringLiteral(", "), QStringLiteral(" or "))));
    const QJsonValue text = request.value(ControlProtocol::TextField);
    if (!text.isString())
        return ControlReply(false, QStringLiteral("no notice text"));
    if (!NoticeText::fits(text.toString()))
        return ControlReply(false, NoticeText::TooLong);
    const QJsonValue expire = request.value(ControlProtocol::ExpireField);
    qint32 expireSeconds = 0;
    if (!expire.isUndefined()) {
        // The expiry must be a JSON number. 30 gives 30 s, while 2.5, -1, a string or a value
        // above qint32's maximum is refused. When absent, the expiry stays 0.
        const double seconds = expire.toDouble(-1);
        if (!expire.isDouble() || seconds < 0 || seconds > std::numeric_limits<qint32>::max() ||
            seconds != std::floor(seconds))
            return ControlReply(false,
                                QStringLiteral("the notice's expiry must be a whole number of seconds, 0 or more"));
        expireSeconds = qint32(seconds);
    }
    // Stored before the action runs, because Notice calls askNotice, which returns this choice
    // instead of asking the dialog.
    m_pendingNotice = NoticeChoice{*value, text.toString(), expireSeconds};
    return runAction(&ServiceActions::Notice);
}
