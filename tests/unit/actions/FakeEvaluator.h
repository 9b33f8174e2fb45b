#pragma once

#include "device/OrvoAppraise.h"
#include "device/ServiceActions.h"
#include "shell/Notify.h"

#include <QStringList>
#include <deque>
#include <map>
#include <memory>
#include <string>

// An in-process evaluator driver whose replies are scripted per method, one per call; a method
// without a scripted reply succeeds. It notes every call and whether the busy timer was running
// when the call arrived.
class FakeEvaluator
{
public:
    struct Reply
    {
        int32_t result = 0;
        OleVariant lastError;
        int32_t status = 0; // negative: the call fails with a status (EOleError)
    };

    void script(const std::string& method, Reply reply) { m_script[method].push_back(std::move(reply)); }

    // The control wrapper over this fake's function table; the fake must outlive it.
    std::unique_ptr<TOrvoAppraise> makeControl();

    QStringList calls;                // "Welcome(0)", "Notice(1,text)", "Logout()"
    QList<bool> timerRunningAtCall;   // one entry per call
    const OperTimer* timer = nullptr; // observed, not driven

    // Called by the function table.
    int32_t answer(const std::string& method, const QString& call, int32_t* result);
    const OleVariant& lastError() const { return m_lastError; }

private:
    std::map<std::string, std::deque<Reply>> m_script;
    OleVariant m_lastError;
};

// tmrOper without waiting: the test decides when the interval has passed.
class FakeOperTimer : public OperTimer
{
public:
    void start() override
    {
        m_active = true;
        ++starts;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    // A single-shot timer is no longer active when it fires.
    void fire()
    {
        m_active = false;
        if (onTimeout)
            onTimeout();
    }

    int starts = 0;

private:
    bool m_active = false;
};

class RecordingNotifier : public Notifier
{
public:
    RecordingNotifier() : m_previous(CurrentNotifier()) { SetNotifier(this); }
    ~RecordingNotifier() override { SetNotifier(m_previous); }
    void showBalloon(const QString&, const QString& text) override { balloons << text; }
    void hideBalloon() override {}
    void messageBox(const QString&, const QString& text, int) override { boxes << text; }

    QStringList balloons;
    QStringList boxes;

private:
    Notifier* m_previous;
};
