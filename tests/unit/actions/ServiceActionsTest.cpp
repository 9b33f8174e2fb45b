/*
 * Drives ServiceActions against a FakeDriver control and a FakeOperTimer. Each guarded action
 * (Welcome, Appraise, Pause, Notice) must start the busy timer before its device call, and must be
 * refused with the busy balloon while that timer runs. A failed result must become a balloon plus
 * one actionFailed signal, and a failing status must come out as a thrown EOleError. Further
 * tables cover the pause state, the pause hotkey toggle, and how FormCloseQuery counts refused
 * closes after Logout failures. The QtOperTimer tests check the real timer's settings, and check
 * that destroying ServiceActions leaves its timer with no callback.
 */
#include "FakeDriver.h"
#include "FakeOperTimer.h"
#include "RecordingNotifier.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// The balloon shown, and the text actionFailed carries, when a guarded action comes while the
// timer is still running.
const QString kBusy = QStringLiteral("呃，设备还没有返回，请稍候再试");
using Reply = FakeDriver::Reply;
// Result 1 with a null LastError, the case where the device gave no answer: actions show a fixed
// no-answer text, and a close is refused once and then allowed.
const Reply kNullFailure{1, {}, 0};
// Result 0 with VE_E_FAIL in the third field: the tests expect this to surface as a thrown
// EOleError, not as a balloon.
const Reply kStatusFailure{0, {}, VE_E_FAIL};

// A failed result with the given LastError.
Reply failure(const OleVariant& lastError)
{
    // Result 1 marks the call as failed while the status field keeps Reply's own default, so the
    // action reports LastError instead of throwing.
    Reply reply;
    reply.result = 1;
    reply.lastError = lastError;
    return reply;
}

// Members are built in declaration order, so control is made from an already built device, and
// actions gets a control and timer that exist before it.
class ServiceActionsTest : public ::testing::Test
{
protected:
    ServiceActionsTest()
    {
        // Gives the fake access to the timer; tests read timerRunningAtCall to check that the
        // timer was already running at each device call.
        device.timer = &timer;
        // Counts dialog openings and returns whatever noticeAnswer holds at call time; a test sets
        // it to nullopt to act as a cancelled dialog.
        actions.askNotice = [this]() -> std::optional<NoticeChoice> {
            ++dialogs;
            return noticeAnswer;
        };
        // Counted so the close tests can see whether an allowed close unregistered the hotkeys.
        actions.unregisterHotKeys = [this] { ++unregistered; };
    }

    FakeDriver device;
    std::unique_ptr<TOrvoAppraise> control = device.makeControl();
    FakeOperTimer timer;
    RecordingNotifier notifier;
    ServiceActions actions{*control, timer};

    // Mode 1 with this text is what makes the Notice row of kGuarded expect the call text it
    // lists.
    std::optional<NoticeChoice> noticeAnswer = NoticeChoice{1, QStringLiteral("请稍候")};
    int dialogs = 0;
    int unregistered = 0;
};

// One guarded action: a label for failure messages, the member to call, the device method name
// used to script its reply, and the call text the fake records.
struct GuardedAction
{
    const char* name;
    void (ServiceActions::*action)();
    const char* method;
    QString call;
};

// Resume and FormCloseQuery are left out: Resume runs even inside the busy window, as
// PauseAndResumeSwitchThePausedState shows.
const GuardedAction kGuarded[] = {
    {"welcome", &ServiceActions::Welcome, "Welcome", QStringLiteral("Welcome(0)")},
    {"appraise", &ServiceActions::Appraise, "Appraise", QStringLiteral("Appraise(0)")},
    {"pause", &ServiceActions::Pause, "Pause", QStringLiteral("Pause(0)")},
    {"notice", &ServiceActions::Notice, "Notice", QStringLiteral("Notice(1,请稍候)")},
};

// All four actions share one fixture, so each round must clear the recorded calls and start count
// and fire the timer; without the fire, the next action would be refused as busy.
TEST_F(ServiceActionsTest, EachGuardedActionStartsTheTimerBeforeItsCall)
{
    for (const auto& a : kGuarded) {
        (actions.*a.action)();
        ASSERT_EQ(device.calls.size(), 1) << a.name;
        EXPECT_EQ(device.calls.back(), a.call) << a.name;
        EXPECT_TRUE(device.timerRunningAtCall.back()) << a.name;
        EXPECT_EQ(timer.starts, 1) << a.name;
        EXPECT_TRUE(notifier.balloons.isEmpty()) << a.name;

        device.calls.clear();
        timer.starts = 0;
        timer.fire();
    }
}

// One Welcome opens the busy window, so every action in the table, Welcome included, must be
// refused with exactly one kBusy balloon.
TEST_F(ServiceActionsTest, ActionsWhileBusyShowTheBalloonAndChangeNothing)
{
    actions.Welcome();
    ASSERT_TRUE(timer.isActive());
    for (const auto& a : kGuarded) {
        notifier.balloons.clear();
        (actions.*a.action)();
        EXPECT_EQ(notifier.balloons, QStringList{kBusy}) << a.name;
    }
    // Only the first welcome reached the device, the timer was not restarted, and the notice
    // dialog was never opened.
    EXPECT_EQ(device.calls, QStringList{QStringLiteral("Welcome(0)")});
    EXPECT_EQ(timer.starts, 1);
    EXPECT_EQ(dialogs, 0);
    // The refused Pause must not have switched the paused state.
    EXPECT_FALSE(actions.isPaused());

    // Firing ends the busy window, so this Welcome reaches the device and the call count becomes
    // 2.
    timer.fire();
    actions.Welcome();
    EXPECT_EQ(device.calls.size(), 2);
}

// Each LastError kind is run through all four guarded actions. The balloon is the text for a
// string, the decimal form for a number such as -17 giving "-17", and the fixed no-answer text for
// null.
TEST_F(ServiceActionsTest, FailedResultShowsTheLastErrorTextAndReportsTheFailure)
{
    const struct
    {
        const char* name;
        OleVariant lastError;
        QStringList balloons;
        QString reported;
    } cases[] = {
        {"text", QStringLiteral("评价器未连接"), {QStringLiteral("评价器未连接")}, QStringLiteral("评价器未连接")},
        {"number", qint32(-17), {QStringLiteral("-17")}, QStringLiteral("-17")},
        {"null: the device did not answer",
         OleVariant{},
         {QStringLiteral("设备响应超时")},
         QStringLiteral("设备响应超时")},
        // ShowTip never shows the text "null"; the failure is still one for a caller.
        {"the text null", QStringLiteral("null"), {}, QStringLiteral("null")},
    };
    // The spy's first argument of each emission is the failure text checked below.
    QSignalSpy failed(&actions, &ServiceActions::actionFailed);
    for (const auto& c : cases) {
        for (const auto& a : kGuarded) {
            // Only the action's own method is scripted to fail; the fixture default is used for
            // the rest.
            device.script(a.method, failure(c.lastError));
            notifier.balloons.clear();
            failed.clear();
            (actions.*a.action)();
            EXPECT_EQ(notifier.balloons, c.balloons) << a.name << ", " << c.name;
            ASSERT_EQ(failed.size(), 1) << a.name << ", " << c.name;
            EXPECT_EQ(failed.at(0).at(0).toString(), c.reported) << a.name << ", " << c.name;
            // The busy window runs its full time after a failure too.
            EXPECT_TRUE(timer.isActive()) << a.name << ", " << c.name;
            // Closes the busy window so the next action in the loop is not refused.
            timer.fire();
        }
    }
    EXPECT_FALSE(actions.isPaused());
    // Failures are reported with balloons only; no message box may appear.
    EXPECT_TRUE(notifier.boxes.isEmpty());

    // A success reports nothing; the busy guard's refusal is a failure with its text.
    failed.clear();
    // The first Welcome succeeds and opens the busy window, so the second one is refused and
    // reported.
    actions.Welcome();
    EXPECT_EQ(failed.size(), 0);
    actions.Welcome();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), kBusy);
}

// The dialog is asked before the timer starts, so cancelling it leaves no busy window and no
// device call.
TEST_F(ServiceActionsTest, CancelledNoticeStartsNoTimer)
{
    noticeAnswer = std::nullopt;
    actions.Notice();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(timer.starts, 0);
    EXPECT_TRUE(device.calls.isEmpty());

    // With no dialog wired up the notice is as good as cancelled.
    actions.askNotice = nullptr;
    actions.Notice();
    EXPECT_EQ(timer.starts, 0);
    EXPECT_TRUE(device.calls.isEmpty());
}

// Mode and text from the dialog must reach the device unchanged, and the timer must already run at
// that call.
TEST_F(ServiceActionsTest, NoticePassesModeAndTextFromTheDialog)
{
    noticeAnswer = NoticeChoice{2, QStringLiteral("暂停服务，请到3号窗口")};
    actions.Notice();
    EXPECT_EQ(device.calls, QStringList{QStringLiteral("Notice(2,暂停服务，请到3号窗口)")});
    EXPECT_TRUE(device.timerRunningAtCall.back());
}

// Pause opens a busy window; Resume still gets through, and it must neither start the timer again
// nor be refused.
TEST_F(ServiceActionsTest, PauseAndResumeSwitchThePausedState)
{
    QSignalSpy spy(&actions, &ServiceActions::pausedChanged);
    actions.Pause();
    EXPECT_TRUE(actions.isPaused());

    // Resume is not guarded: it runs inside the busy window and starts no timer.
    ASSERT_TRUE(timer.isActive());
    actions.Resume();
    EXPECT_FALSE(actions.isPaused());
    EXPECT_EQ(timer.starts, 1);
    EXPECT_EQ(device.calls, (QStringList{QStringLiteral("Pause(0)"), QStringLiteral("Resume()")}));
    EXPECT_TRUE(notifier.balloons.isEmpty());
    // pausedChanged fires once per switch, carrying the new state: true for Pause, then false for
    // Resume.
    ASSERT_EQ(spy.size(), 2);
    EXPECT_EQ(spy.at(0).at(0).toBool(), true);
    EXPECT_EQ(spy.at(1).at(0).toBool(), false);
}

// The paused state changes only on a successful call, in both directions.
TEST_F(ServiceActionsTest, FailingPauseOrResumeKeepsTheState)
{
    QSignalSpy spy(&actions, &ServiceActions::pausedChanged);
    device.script("Pause", failure(QStringLiteral("设备忙")));
    actions.Pause();
    EXPECT_FALSE(actions.isPaused());
    EXPECT_EQ(notifier.balloons, QStringList{QStringLiteral("设备忙")});

    // Ends the busy window left by the failed Pause, so the second Pause reaches the device.
    timer.fire();
    actions.Pause();
    ASSERT_TRUE(actions.isPaused());
    // A failed Resume leaves the state paused and shows the no-answer balloon.
    device.script("Resume", kNullFailure);
    actions.Resume();
    EXPECT_TRUE(actions.isPaused());
    EXPECT_EQ(notifier.balloons.back(), QStringLiteral("设备响应超时"));
    // Only the successful Pause switched the state, so there is one emission.
    EXPECT_EQ(spy.size(), 1);
}

// Each call pauses or resumes depending on isPaused().
TEST_F(ServiceActionsTest, PauseHotkeyResumesWhenPaused)
{
    actions.PauseOrResume();
    EXPECT_TRUE(actions.isPaused());
    // Still busy from the pause: the resume goes through anyway.
    actions.PauseOrResume();
    EXPECT_FALSE(actions.isPaused());
    // Now not paused, so this is a guarded Pause; Resume started no timer, and the first Pause's
    // window is still open, so it is refused with kBusy and the device sees only two calls.
    actions.PauseOrResume();
    EXPECT_EQ(notifier.balloons, QStringList{kBusy});
    EXPECT_EQ(device.calls, (QStringList{QStringLiteral("Pause(0)"), QStringLiteral("Resume()")}));
}

// The status failure throws after the timer has started, so the busy window stays open and the
// state does not change.
TEST_F(ServiceActionsTest, FailingStatusPropagatesAndSkipsTheRest)
{
    device.script("Pause", kStatusFailure);
    EXPECT_THROW(actions.Pause(), EOleError);
    EXPECT_FALSE(actions.isPaused());
    // The timer was started before the call and keeps running.
    EXPECT_TRUE(timer.isActive());
    EXPECT_TRUE(notifier.balloons.isEmpty());

    // Ends that window and pauses for real, so the failing Resume can be checked against a paused
    // state.
    timer.fire();
    actions.Pause();
    device.script("Resume", kStatusFailure);
    EXPECT_THROW(actions.Resume(), EOleError);
    EXPECT_TRUE(actions.isPaused());
}

// One step of a close sequence: a close request with the Logout reply it gets, a welcome, or
// the timer firing.
struct Step
{
    // Close runs FormCloseQuery with the scripted Logout reply; Welcome and Fire let the cases
    // place an action and the end of its busy window between closes.
    enum Kind
    {
        Close,
        Welcome,
        Fire
    } kind;
    Reply logout = {};
    // Allowed and Refused are FormCloseQuery's return value; Throws means it raised EOleError.
    enum Outcome
    {
        Allowed,
        Refused,
        Throws
    } outcome = Allowed;
    QString balloon = {}; // expected balloon of a close request, if any
};

// Builds a close step; the balloon is empty when no balloon is expected.
Step close(Reply logout, Step::Outcome outcome, QString balloon = {})
{
    return Step{Step::Close, std::move(logout), outcome, std::move(balloon)};
}

// Balloon for a close refused because Logout got no answer.
const QString kNoAnswerOffDuty = QStringLiteral("设备响应超时，设备下班失败");

// Totals checked after all steps: Logout calls made, hotkey unregistrations, and the final
// CloseFailCount.
struct CloseCase
{
    const char* name;
    std::vector<Step> steps;
    int logoutCalls;
    int unregistered;
    qint32 failCount;
};

TEST_F(ServiceActionsTest, CloseRequestSequences)
{
    const Step welcome{Step::Welcome};
    const Step fire{Step::Fire};
    // With a null LastError the first close is refused and counted; the next one is allowed,
    // because the count is already 1. A welcome plus its timer firing sets the count back to 0, so
    // that case needs three closes. A welcome whose timer has not fired keeps the count at 1. A
    // thrown Logout changes nothing. Text or number errors are refused and never unregister the
    // hotkeys.
    const CloseCase cases[] = {
        {"logout succeeds", {close({}, Step::Allowed)}, 1, 1, 0},
        {"null last error: refused once, then allowed",
         {close(kNullFailure, Step::Refused, kNoAnswerOffDuty), close(kNullFailure, Step::Allowed)},
         2,
         1,
         1},
        {"text last error",
         {close(failure(QStringLiteral("网络断开")), Step::Refused, QStringLiteral("设备下班失败。网络断开"))},
         1,
         0,
         1},
        {"number last error", {close(failure(qint32(42)), Step::Refused, QStringLiteral("设备下班失败。42"))}, 1, 0, 1},
        {"the second attempt succeeds",
         {close(kNullFailure, Step::Refused, kNoAnswerOffDuty), close({}, Step::Allowed)},
         2,
         1,
         1},
        {"an action and its timer in between reset the count",
         {close(kNullFailure, Step::Refused, kNoAnswerOffDuty), welcome, fire,
          close(kNullFailure, Step::Refused, kNoAnswerOffDuty), close(kNullFailure, Step::Allowed)},
         3,
         1,
         1},
        {"an action whose timer has not fired keeps the count",
         {close(kNullFailure, Step::Refused, kNoAnswerOffDuty), welcome, close(kNullFailure, Step::Allowed)},
         2,
         1,
         1},
        {"logout throwing leaves the count",
         {close(kStatusFailure, Step::Throws), close(kStatusFailure, Step::Throws),
          close(kNullFailure, Step::Refused, kNoAnswerOffDuty), close(kStatusFailure, Step::Throws),
          close(kNullFailure, Step::Allowed)},
         5,
         1,
         1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake, timer and actions for each case, so call counts and the fail count do not
        // carry over.
        FakeDriver fake;
        auto ctl = fake.makeControl();
        FakeOperTimer tmr;
        ServiceActions sa(*ctl, tmr);
        int unregisterCalls = 0;
        // Captures the local counter by reference; the fixture's counter belongs to the fixture's
        // own actions.
        sa.unregisterHotKeys = [&] { ++unregisterCalls; };

        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            if (step.kind == Step::Welcome) {
                sa.Welcome();
                continue;
            }
            if (step.kind == Step::Fire) {
                tmr.fire();
                continue;
            }
            // Scripted for each close step, so each step gets its own Logout reply.
            fake.script("Logout", step.logout);
            notifier.balloons.clear();
            // A throwing close must leave CloseFailCount as it was before.
            const qint32 before = sa.CloseFailCount();
            if (step.outcome == Step::Throws) {
                EXPECT_THROW(sa.FormCloseQuery(), EOleError);
                EXPECT_EQ(sa.CloseFailCount(), before);
            } else {
                EXPECT_EQ(sa.FormCloseQuery(), step.outcome == Step::Allowed);
            }
            // The test reads the fixture's notifier even for the actions built in this case.
            EXPECT_EQ(notifier.balloons, step.balloon.isEmpty() ? QStringList{} : QStringList{step.balloon});
        }
        EXPECT_EQ(fake.calls.count(QStringLiteral("Logout()")), c.logoutCalls);
        EXPECT_EQ(unregisterCalls, c.unregistered);
        EXPECT_EQ(sa.CloseFailCount(), c.failCount);
    }
}

// Checks the interval (3000 ms), one-shot mode and object name of the real timer, and that start
// and stop switch isActive.
TEST(QtOperTimerTest, IsTheThreeSecondOneShotTmrOper)
{
    int argc = 1;
    char arg0[] = "unit_actions";
    char* argv[] = {arg0, nullptr};
    // Gives the main thread the event dispatcher that Qt timers need; argc and argv are declared
    // before it because the application keeps references to them.
    QCoreApplication app(argc, argv);
    QtOperTimer t;
    EXPECT_EQ(t.timer().interval(), 3000);
    EXPECT_TRUE(t.timer().isSingleShot());
    EXPECT_EQ(t.timer().objectName(), QStringLiteral("tmrOper"));
    EXPECT_FALSE(t.isActive());
    t.start();
    EXPECT_TRUE(t.isActive());
    t.stop();
    EXPECT_FALSE(t.isActive());
}

// ServiceActions sets onTimeout on its timer and must clear it when destroyed.
TEST(QtOperTimerTest, ActionsOutlivedByTheirTimerLeaveNoCallback)
{
    FakeDriver fake;
    auto ctl = fake.makeControl();
    FakeOperTimer tmr;
    {
        ServiceActions sa(*ctl, tmr);
        ASSERT_TRUE(tmr.onTimeout);
    }
    EXPECT_FALSE(tmr.onTimeout);
    // Fires the timer after the actions are gone; no callback is left that refers to them.
    tmr.fire();
}

} // namespace
