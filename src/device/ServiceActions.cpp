/*
 * Routes the panel's service actions to the evaluator control behind a busy window kept by an
 * OperTimer. Every guarded action starts the timer before it calls the control, so further guarded
 * actions are refused with a balloon and actionFailed until the timer fires. A non-zero control
 * result goes through reportFailure to ShowTip and actionFailed. Pause and Resume keep a local
 * paused flag. The timeout ends the busy window and forgets failed close attempts.
 */
#include "ServiceActions.h"

#include "shell/Notify.h"

namespace {
const QString kBusyText = QStringLiteral("呃，设备还没有返回，请稍候再试");
const QString kOffDutyFailedText = QStringLiteral("设备下班失败。");
const QString kOffDutyNoAnswerText = QStringLiteral("设备响应超时，设备下班失败");
} // namespace

QtOperTimer::QtOperTimer()
{
    m_timer.setObjectName(QStringLiteral("tmrOper"));
    m_timer.setInterval(kIntervalMs);
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        // The check is needed because ~ServiceActions clears onTimeout, and the QTimer may still
        // fire afterwards.
        if (onTimeout)
            onTimeout();
    });
}

ServiceActions::ServiceActions(TOrvoAppraise& control, OperTimer& timer, QObject* parent)
    : QObject(parent), m_control(control), m_timer(timer)
{
    // Replaces any callback already on the timer; one ServiceActions owns the timeout at a time.
    m_timer.onTimeout = [this] { tmrOperTimer(); };
}

ServiceActions::~ServiceActions()
{
    // The timer may outlive this object; it must not call back into it.
    m_timer.onTimeout = nullptr;
}

bool ServiceActions::IsBusy()
{
    if (!m_timer.isActive())
        return false;
    ShowTip(kBusyText);
    emit actionFailed(kBusyText);
    return true;
}

void ServiceActions::Welcome()
{
    if (IsBusy())
        return;
    // Started before the call and not stopped on failure, so even a failed Welcome blocks guarded
    // actions for the whole interval.
    m_timer.start();
    if (m_control.Welcome(0) != 0)
        reportFailure();
}

void ServiceActions::Appraise()
{
    if (IsBusy())
        return;
    m_timer.start();
    if (m_control.Appraise(0) != 0)
        reportFailure();
}

void ServiceActions::Pause()
{
    if (IsBusy())
        return;
    m_timer.start();
    if (m_control.Pause(0) == 0)
        setPaused(true);
    else
        reportFailure();
}

void ServiceActions::Resume()
{
    // Deliberately not guarded: a paused counter must always be able to go back to service.
    if (m_control.Resume() == 0)
        setPaused(false);
    else
        reportFailure();
}

void ServiceActions::Notice()
{
    if (IsBusy())
        return;
    if (!askNotice)
        return;
    // The busy check comes before the dialog and the timer starts only after OK, so a cancelled
    // dialog leaves no busy window.
    const std::optional<NoticeChoice> choice = askNotice();
    if (!choice)
        return;
    m_timer.start();
    if (m_control.Notice(choice->mode, choice->text, choice->expireSeconds) != 0)
        reportFailure();
}

void ServiceActions::PauseOrResume()
{
    // Goes by the locally kept flag, which changes only when Pause or Resume succeeds.
    if (isPaused())
        Resume();
    else
        Pause();
}

bool ServiceActions::FormCloseQuery()
{
    // Every close request tries to go off duty again, the repeated ones included.
    const qint32 result = m_control.Logout();
    // The first failed close returns false and sets the count to 1. A second request then closes
    // even if Logout fails again, unless tmrOperTimer has reset the count in between.
    if (result == 0 || m_closeFailCount > 0) {
        if (unregisterHotKeys)
            unregisterHotKeys();
        return true;
    }
    const OleVariant lastError = m_control.LastError();
    if (IsNull(lastError))
        ShowTip(kOffDutyNoAnswerText);
    else
        ShowTip(kOffDutyFailedText + VariantText(lastError));
    ++m_closeFailCount;
    return false;
}

void ServiceActions::tmrOperTimer()
{
    m_timer.stop();
    m_closeFailCount = 0;
}

void ServiceActions::reportFailure()
{
    const QString text = LastErrorText(m_control);
    ShowTip(text);
    emit actionFailed(text);
}

void ServiceActions::setPaused(bool paused)
{
    // Signals only on a real change, so a repeated successful Pause emits nothing.
    if (m_paused == paused)
        return;
    m_paused = paused;
    emit pausedChanged(paused);
}
