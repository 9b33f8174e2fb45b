// The running terminal's answers to control commands, without a socket or a widget: the status
// is the record of the login, and a command runs the panel's own action entry points.
#include "session/TerminalControl.h"
#include "FakeDriver.h"
#include "FakeOperTimer.h"
#include "RecordingNotifier.h"
#include "common/NoticeText.h"
#include "service/ClientInterface.h"

#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

class TerminalControlTest : public ::testing::Test
{
protected:
    // Points the fake device at the fake timer and replaces the notice dialog with one that only
    // counts how often it is asked and declines. It then hands the actions and the timer to the
    // control, so any dialog a command opened would show in dialogs.
    TerminalControlTest()
    {
        device.timer = &timer;
        actions.askNotice = [this]() -> std::optional<NoticeChoice> {
            ++dialogs;
            return std::nullopt;
        };
        control.setActions(&actions, &timer);
    }

    // Any "command" key in more is overwritten by the command name. Firing the timer after the
    // reply leaves the control idle for the next call.
    QJsonObject send(const QString& command, const QJsonObject& more = {})
    {
        QJsonObject request = more;
        request.insert(QStringLiteral("command"), command);
        const QJsonObject reply = control.handle(request);
        // The busy timer of the last action is over before the next command.
        timer.fire();
        return reply;
    }

    // Logs a fixed staff member on under the login "demo"; the status checks expect exactly this
    // work number, name and department.
    void onDuty()
    {
        Staff staff;
        staff.st_vCode = QStringLiteral("A1024");
        staff.st_vName = QStringLiteral("王小明");
        staff.sDeptName = QStringLiteral("个人业务部");
        control.setOnDuty(QStringLiteral("demo"), staff);
    }

    FakeDriver device;
    // Members are built in declaration order, and actions below takes *appraise and timer, so both
    // must stay declared before it.
    std::unique_ptr<TOrvoAppraise> appraise = device.makeControl();
    FakeOperTimer timer;
    RecordingNotifier notifier;
    ServiceActions actions{*appraise, timer};
    TerminalControl control;
    // Counts calls to the notice dialog; the notice test expects it to stay 0.
    int dialogs = 0;
};

TEST_F(TerminalControlTest, StatusIsTheRecordOfTheLoginAndActionsWaitForIt)
{
    // Before a login the status is ok but off duty, and it carries no name field at all.
    QJsonObject status = send(QStringLiteral("status"));
    EXPECT_TRUE(status.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(status.value(QStringLiteral("onDuty")).toBool());
    EXPECT_FALSE(status.contains(QStringLiteral("name")));
    // An action before login is refused with a "not logged on" message and reaches no device call.
    const QJsonObject early = send(QStringLiteral("welcome"));
    EXPECT_FALSE(early.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(early.value(QStringLiteral("message")).toString().startsWith(QLatin1String("not logged on")));
    EXPECT_TRUE(device.calls.isEmpty());

    onDuty();
    status = send(QStringLiteral("status"));
    EXPECT_TRUE(status.value(QStringLiteral("onDuty")).toBool());
    EXPECT_EQ(QStringLiteral("demo"), status.value(QStringLiteral("login")).toString());
    EXPECT_EQ(QStringLiteral("A1024"), status.value(QStringLiteral("workNo")).toString());
    EXPECT_EQ(QStringLiteral("王小明"), status.value(QStringLiteral("name")).toString());
    EXPECT_EQ(QStringLiteral("个人业务部"), status.value(QStringLiteral("department")).toString());
    EXPECT_FALSE(status.value(QStringLiteral("paused")).toBool());

    // Busy while the action's timer runs, as the panel's buttons are.
    EXPECT_TRUE(
        control.handle({{QStringLiteral("command"), QStringLiteral("appraise")}}).value(QStringLiteral("ok")).toBool());
    // handle is called directly rather than through send, so the timer is not fired and the status
    // taken right after appraise reports busy. The Appraise(0) call is checked only after the
    // timer is fired by hand.
    EXPECT_TRUE(
        control.handle({{QStringLiteral("command"), QStringLiteral("status")}}).value(QStringLiteral("busy")).toBool());
    timer.fire();
    EXPECT_EQ(QStringList{QStringLiteral("Appraise(0)")}, device.calls);
}

TEST_F(TerminalControlTest, PauseAndResumeOnlyInTheirStateAndUnknownCommands)
{
    onDuty();
    // Resume before any pause is refused. The final device calls show that only the accepted pause
    // and resume reached the device, once each, while the refusals and the unknown command did
    // not.
    EXPECT_EQ(QStringLiteral("service is not paused"), send(QStringLiteral("resume")).value(QStringLiteral("message")));
    EXPECT_TRUE(send(QStringLiteral("pause")).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(send(QStringLiteral("status")).value(QStringLiteral("paused")).toBool());
    EXPECT_EQ(QStringLiteral("service is paused already"),
              send(QStringLiteral("pause")).value(QStringLiteral("message")));
    EXPECT_TRUE(send(QStringLiteral("resume")).value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(QStringLiteral("unknown command 'dance'"),
              send(QStringLiteral("dance")).value(QStringLiteral("message")));
    EXPECT_EQ((QStringList{QStringLiteral("Pause(0)"), QStringLiteral("Resume()")}), device.calls);
}

TEST_F(TerminalControlTest, NoticeModesTextsAndTheLimitWithoutTheDialog)
{
    onDuty();
    struct Case
    {
        const char* what;
        QJsonObject request;
        QString refusal; // empty: accepted
        QString call;
    };
    // kMaxGbkBytes / 2 copies of a CJK character fill the byte limit exactly, since each such
    // character takes two bytes in GBK; one more ASCII character goes one byte over.
    const QString limit = QString(NoticeText::kMaxGbkBytes / 2, QChar(u'请'));
    const QString kBadExpiry = QStringLiteral("the notice's expiry must be a whole number of seconds, 0 or more");
    // The call string shows the mode as 0 for display, 1 for voice and 2 for both, which is also
    // the default without a mode. The expiry is appended only when it is above 0. An expiry of -1,
    // 1.5 or the string "90" all get the same refusal.
    const Case cases[] = {
        {"voice", {{"mode", "voice"}, {"text", "请稍候"}}, {}, QStringLiteral("Notice(1,请稍候)")},
        {"display", {{"mode", "display"}, {"text", "请稍候"}}, {}, QStringLiteral("Notice(0,请稍候)")},
        {"both, by default", {{"text", "请稍候"}}, {}, QStringLiteral("Notice(2,请稍候)")},
        {"at the limit", {{"text", limit}}, {}, QStringLiteral("Notice(2,") + limit + QLatin1Char(')')},
        {"one byte over", {{"text", limit + QLatin1Char('x')}}, NoticeText::TooLong, {}},
        {"unknown mode",
         {{"mode", "shout"}, {"text", "x"}},
         QStringLiteral("unknown notice mode 'shout' (display, voice or both)"),
         {}},
        {"no text", {{"mode", "voice"}}, QStringLiteral("no notice text"), {}},
        {"a text that is no string", {{"text", 7}}, QStringLiteral("no notice text"), {}},
        {"with an end of its own",
         {{"mode", "display"}, {"text", "请稍候"}, {"expireSeconds", 90}},
         {},
         QStringLiteral("Notice(0,请稍候,90)")},
        {"an end of 0 is none", {{"text", "请稍候"}, {"expireSeconds", 0}}, {}, QStringLiteral("Notice(2,请稍候)")},
        {"a negative end", {{"text", "x"}, {"expireSeconds", -1}}, kBadExpiry, {}},
        {"a fraction of a second", {{"text", "x"}, {"expireSeconds", 1.5}}, kBadExpiry, {}},
        {"an end that is no number", {{"text", "x"}, {"expireSeconds", "90"}}, kBadExpiry, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case so the comparison sees only this case's device call.
        device.calls.clear();
        const QJsonObject reply = send(QStringLiteral("notice"), c.request);
        // ok must be true exactly when no refusal is expected. The message is compared for
        // accepted cases too, where it must be absent or empty.
        EXPECT_EQ(c.refusal.isEmpty(), reply.value(QStringLiteral("ok")).toBool());
        EXPECT_EQ(c.refusal, reply.value(QStringLiteral("message")).toString());
        EXPECT_EQ(c.call.isEmpty() ? QStringList() : QStringList{c.call}, device.calls);
    }
    EXPECT_EQ(0, dialogs) << "a control command never opens the notice dialog";
}

} // namespace
