// Message boxes and balloons with texts from servers: shown as text, never as markup, and kept
// on the screen however long they are.
#include "ui/MessageDialog.h"
#include "ui/TrayNotifier.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace {

// A fault as an ASP.NET service sends it: a long first line without a blank, then its stack.
QString aspNetFault()
{
    QString text = QStringLiteral("System.Web.Services.Protocols.SoapException: Server was unable to process request. "
                                  "---> System.Data.SqlClient.SqlException:") +
                   QString(400, QLatin1Char('x'));
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("\n   at Vantrel.Staff.ClientInterface.ClientLogin(Int32 DevID, String UserID) in "
                               "D:\\build\\ClientInterface.asmx.cs:line %1")
                    .arg(i);
    return text;
}

// Runs inspect on the modal box that show() opens, then closes it.
void withModalBox(const std::function<void()>& show, const std::function<void(MessageDialog&)>& inspect)
{
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<MessageDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        inspect(*box);
        box->accept();
    });
    show();
    EXPECT_TRUE(seen);
}

// Markup that a rich-text label would render: bold, an entity, a line break.
const QString kMarkup = QStringLiteral("<b>张伟</b> &amp; <br>柜台");

TEST(MessageBox, ShowsMarkupAsTheTextItIs)
{
    TrayNotifier notifier(nullptr, nullptr);
    withModalBox([&] { notifier.messageBox(QStringLiteral("Vantrel"), kMarkup, 0x10); },
                 [&](MessageDialog& box) {
                     EXPECT_EQ(QStringLiteral("Vantrel"), box.windowTitle());
                     EXPECT_EQ(kMarkup, box.text());
                     const auto* view = box.findChild<QPlainTextEdit*>(QStringLiteral("messageText"));
                     ASSERT_NE(view, nullptr);
                     EXPECT_EQ(kMarkup, view->document()->toPlainText());
                 });
}

TEST(MessageBox, ALongFaultIsWrappedAndStaysOnTheScreen)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QString fault = aspNetFault();
    TrayNotifier notifier(nullptr, nullptr);
    withModalBox([&] { notifier.messageBox(QStringLiteral("Vantrel"), fault, 0x10); },
                 [&](MessageDialog& box) {
                     EXPECT_EQ(fault, box.text());
                     EXPECT_TRUE(screen.contains(box.frameGeometry()))
                         << box.frameGeometry().width() << "x" << box.frameGeometry().height();
                     const auto* view = box.findChild<QPlainTextEdit*>(QStringLiteral("messageText"));
                     ASSERT_NE(view, nullptr);
                     // The rest of the stack is there to scroll to, not cut off.
                     EXPECT_TRUE(view->verticalScrollBar()->isVisible());
                     EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
                     EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
                 });
}

TEST(MessageBox, AShortTextNeedsNoScrolling)
{
    TrayNotifier notifier(nullptr, nullptr);
    withModalBox([&] { notifier.messageBox(QStringLiteral("Vantrel"), QStringLiteral("用户名或密码错误！"), 0x40); },
                 [&](MessageDialog& box) {
                     const auto* view = box.findChild<QPlainTextEdit*>(QStringLiteral("messageText"));
                     ASSERT_NE(view, nullptr);
                     EXPECT_EQ(0, view->verticalScrollBar()->maximum());
                     EXPECT_LT(box.height(), 300);
                 });
}

TEST(Balloon, OurOwnBalloonShowsMarkupAsText)
{
    // Without a tray, balloons come in a window of our own.
    TrayNotifier notifier(nullptr, nullptr);
    notifier.showBalloon(QStringLiteral("Vantrel"), kMarkup);
    QWidget* balloon = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("balloon"))
            balloon = w;
    }
    ASSERT_NE(balloon, nullptr);
    for (QLabel* label : balloon->findChildren<QLabel*>()) {
        if (label->text() != kMarkup)
            continue;
        // As markup, its <br> would break the line.
        EXPECT_LT(label->heightForWidth(320), 2 * label->fontMetrics().lineSpacing());
        return;
    }
    FAIL() << "no label with the balloon's text";
}

} // namespace
