#pragma once

#include "OrvoAppraise.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

// tmrOper: the 3000 ms one-shot busy window after a service action. An interface so that tests
// can fire it without waiting.
class OperTimer
{
public:
    virtual ~OperTimer() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Called when the interval has passed.
    std::function<void()> onTimeout;
};

class QtOperTimer : public OperTimer
{
public:
    static constexpr int kIntervalMs = 3000;

    QtOperTimer();
    void start() override { m_timer.start(); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    QTimer& timer() { return m_timer; }

private:
    QTimer m_timer;
};

// What the notice dialog collected: the BroadcastMode (0 display, 1 voice, 2 both) and the text;
// a control command may also give the notice an end of its own.
struct NoticeChoice
{
    qint32 mode;
    QString text;
    qint32 expireSeconds = 0; // 0: none (the dialog never sets one)
};

// The one path from the panel's buttons and the hotkeys to the evaluator control: the busy
// guard, the five service actions, the pause state and the off-duty step of a close request.
// Control failures reported by a result go to a balloon; a failing status (EOleError) is left to
// the caller's event-loop guard.
class ServiceActions : public QObject
{
    Q_OBJECT
public:
    ServiceActions(TOrvoAppraise& control, OperTimer& timer, QObject* parent = nullptr);
    ~ServiceActions() override;

    // Shows the notice dialog modally; std::nullopt unless it ended with OK.
    std::function<std::optional<NoticeChoice>()> askNotice;
    // Called when a close is allowed.
    std::function<void()> unregisterHotKeys;

    // True (with a balloon) while the busy window of the last action runs.
    bool IsBusy();

    void Welcome();
    void Appraise();
    void Pause();
    void Resume();
    void Notice();
    // The pause hotkey: Resume when paused, else Pause.
    void PauseOrResume();
    // imgLogin visible: service is paused.
    bool isPaused() const { return m_paused; }

    // The close request: true when the window may close.
    bool FormCloseQuery();
    qint32 CloseFailCount() const { return m_closeFailCount; }

    // tmrOper fired: the busy window is over and failed off-duty attempts are forgotten.
    void tmrOperTimer();

signals:
    void pausedChanged(bool paused);
    // An action was refused by the busy guard or failed at the device, with the text that went to
    // ShowTip. Emitted also when ShowTip shows nothing (a LastError whose text is "null"), so that
    // a caller never takes such a failure for success.
    void actionFailed(const QString& text);

private:
    void reportFailure();
    void setPaused(bool paused);

    TOrvoAppraise& m_control;
    OperTimer& m_timer;
    qint32 m_closeFailCount = 0;
    bool m_paused = false;
};
