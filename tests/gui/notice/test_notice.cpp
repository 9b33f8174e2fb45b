// The notice dialog: the length limit, the history list and the broadcast mode.
#include "RecordingNotifier.h"

#include "ui/TfmMsg.h"

#include <QAction>
#include <QApplication>
#include <QInputMethodEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// The balloon text that every rejected notice produces.
const QString kTooLong = QStringLiteral("通知内容最大长度不超过30个字符");

// One dialog lives through the whole test. It is shown in SetUp, hides itself once a notice is
// accepted, and keeps its history rows across hides.
class NoticeDialog : public ::testing::Test
{
protected:
    void SetUp() override { open(); }

    void open()
    {
        dialog.show();
        // ASSERT works in this void helper. A dialog that never gets exposed ends the test here.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }

    template <class T> T* part(const char* name)
    {
        T* found = dialog.findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPlainTextEdit* memo() { return part<QPlainTextEdit>("mmoMsg"); }
    QTableWidget* list() { return part<QTableWidget>("lvMsg"); }

    // Types text into the memo as the staff member would end it: with Enter.
    void send(const QString& text)
    {
        // An accepted notice hides the dialog, so a following send shows it again first.
        if (!dialog.isVisible())
            open();
        memo()->setPlainText(text);
        // The text is set whole and then ended with Return, so the checks see exactly the given
        // text without a newline.
        QTest::keyClick(memo(), Qt::Key_Return);
    }

    // Column 0 holds the notice texts and column 1 the captions of their modes, as the tests below
    // read them.
    QStringList rows(int column)
    {
        QStringList texts;
        for (int row = 0; row < list()->rowCount(); ++row)
            texts << list()->item(row, column)->text();
        return texts;
    }

    // The point is in the list viewport's coordinates, which is where the mouse events below are
    // sent.
    QPoint rowCentre(int row) { return list()->visualRect(list()->model()->index(row, 0)).center(); }

    RecordingNotifier notifier;
    TfmMsg dialog;
};

// Each Chinese character counts as two bytes and each ASCII letter as one, against a limit of 30.
// For example, 15 Chinese characters are 30 bytes and pass, 16 are 32 and fail, 14 plus "ab" is 30
// and passes, and 14 plus "abc" is 31 and fails.
TEST_F(NoticeDialog, LengthIsCountedInGbkBytes)
{
    struct Case
    {
        const char* what;
        QString text;
        bool accepted;
    };
    const Case cases[] = {
        {"30 ASCII bytes", QString(30, QLatin1Char('a')), true},
        {"31 ASCII bytes", QString(31, QLatin1Char('a')), false},
        {"15 Chinese characters", QString(15, QChar(0x8BF7)), true},
        {"16 Chinese characters", QString(16, QChar(0x8BF7)), false},
        {"14 Chinese and 2 ASCII", QString(14, QChar(0x7A0D)) + QStringLiteral("ab"), true},
        {"14 Chinese and 3 ASCII", QString(14, QChar(0x7A0D)) + QStringLiteral("abc"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notifier.balloons.clear();
        const int rowsBefore = list()->rowCount();
        // The result is set to Rejected before each send, so an Accepted result can only come from
        // this send.
        dialog.setResult(QDialog::Rejected);
        send(c.text);
        if (c.accepted) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_FALSE(dialog.isVisible());
            EXPECT_TRUE(notifier.balloons.isEmpty());
            EXPECT_EQ(dialog.NoticeText(), c.text);
            // An accepted notice adds one history row, and a rejected one adds none.
            EXPECT_EQ(list()->rowCount(), rowsBefore + 1);
        } else {
            EXPECT_EQ(notifier.balloons, QStringList{kTooLong});
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(list()->rowCount(), rowsBefore);
            // Enter never becomes part of the text.
            EXPECT_EQ(memo()->toPlainText(), c.text);
        }
    }
}

TEST_F(NoticeDialog, ExecEndsWithOkAfterEnter)
{
    dialog.hide();
    // The zero timer fires inside exec()'s event loop, after exec() has shown the dialog, so the
    // typing reaches a live modal dialog.
    QTimer::singleShot(0, &dialog, [this] {
        QTest::keyClicks(memo(), QStringLiteral("please wait"));
        QTest::keyClick(memo(), Qt::Key_Enter);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.NoticeText(), QStringLiteral("please wait"));
}

TEST_F(NoticeDialog, EscapeLeavesTheDialogOpenWithTheHalfTypedNotice)
{
    // Hidden first, so that exec() itself does the showing.
    dialog.hide();
    QTimer::singleShot(0, &dialog, [this] {
        QTest::keyClicks(memo(), QStringLiteral("please"));
        QTest::keyClick(memo(), Qt::Key_Escape);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(memo()->toPlainText(), QStringLiteral("please"));
        QTest::keyClicks(memo(), QStringLiteral(" wait"));
        QTest::keyClick(memo(), Qt::Key_Return);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.NoticeText(), QStringLiteral("please wait"));
    // The notice enters the history only once, when it is finally sent.
    EXPECT_EQ(rows(0), QStringList{QStringLiteral("please wait")});
}

TEST_F(NoticeDialog, ShowingAgainClearsTheMemoAndKeepsChoiceAndHistory)
{
    // Mode 0 is chosen before the send. Showing the dialog again must keep that choice and the
    // history row, but empty the memo.
    part<QRadioButton>("rbDisp")->setChecked(true);
    send(QStringLiteral("稍等"));
    memo()->setPlainText(QStringLiteral("left over"));
    open();
    EXPECT_TRUE(memo()->toPlainText().isEmpty());
    EXPECT_TRUE(part<QRadioButton>("rbDisp")->isChecked());
    EXPECT_EQ(dialog.BroadcastMode(), 0);
    EXPECT_EQ(rows(0), QStringList{QStringLiteral("稍等")});
    dialog.activateWindow();
    // Focus is checked only if the platform actually activates the window, which it may not do
    // offscreen.
    if (QTest::qWaitForWindowActive(&dialog)) {
        EXPECT_TRUE(memo()->hasFocus());
    }
}

// The default choice is mode 2. Each case picks one radio, sends a different text so a new row is
// added, and reads that row's caption.
TEST_F(NoticeDialog, EachRadioGivesItsModeAndCaption)
{
    EXPECT_TRUE(part<QRadioButton>("rbDiapVoice")->isChecked());
    EXPECT_EQ(dialog.BroadcastMode(), 2);
    struct Case
    {
        const char* radio;
        qint32 mode;
        QString caption;
    };
    const Case cases[] = {
        {"rbDisp", 0, QStringLiteral("显示")},
        {"rbVoice", 1, QStringLiteral("语音播报")},
        {"rbDiapVoice", 2, QStringLiteral("显示+语音")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radio);
        open();
        part<QRadioButton>(c.radio)->setChecked(true);
        EXPECT_EQ(dialog.BroadcastMode(), c.mode);
        send(QStringLiteral("notice ") + QLatin1String(c.radio));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.BroadcastMode(), c.mode);
        EXPECT_EQ(rows(1).last(), c.caption);
    }
}

// Sending the same text again adds no row, and the row keeps the caption of its first mode,
// although BroadcastMode now reports mode 1. "Wait" and "wait" count as two texts.
TEST_F(NoticeDialog, SameTextTwiceKeepsOneRowWithItsFirstMode)
{
    send(QStringLiteral("请稍候"));
    part<QRadioButton>("rbVoice")->setChecked(true);
    send(QStringLiteral("请稍候"));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.BroadcastMode(), 1);
    // Letter case makes a different text.
    send(QStringLiteral("Wait"));
    send(QStringLiteral("wait"));
    EXPECT_EQ(rows(0), (QStringList{QStringLiteral("请稍候"), QStringLiteral("Wait"), QStringLiteral("wait")}));
    EXPECT_EQ(rows(1),
              (QStringList{QStringLiteral("显示+语音"), QStringLiteral("语音播报"), QStringLiteral("语音播报")}));
}

// Both rows were sent in mode 0. Double-clicking row 1 after choosing mode 1 sends "second" in
// mode 1, but the rows keep their captions.
TEST_F(NoticeDialog, DoubleClickSendsTheRowWithTheCurrentMode)
{
    part<QRadioButton>("rbDisp")->setChecked(true);
    send(QStringLiteral("first"));
    send(QStringLiteral("second"));
    open();
    part<QRadioButton>("rbVoice")->setChecked(true);
    dialog.setResult(QDialog::Rejected);
    // A plain click on the row comes before the double click, at the same point.
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rowCentre(1));
    QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, rowCentre(1));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.NoticeText(), QStringLiteral("second"));
    EXPECT_EQ(dialog.BroadcastMode(), 1);
    EXPECT_EQ(rows(0), (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(rows(1), (QStringList{QStringLiteral("显示"), QStringLiteral("显示")}));
}

TEST_F(NoticeDialog, DoubleClickOnEmptySpaceDoesNothing)
{
    send(QStringLiteral("first"));
    open();
    list()->clearSelection();
    memo()->setPlainText(QStringLiteral("typed"));
    dialog.setResult(QDialog::Rejected);
    // The ASSERT makes sure the point lies below the last row, so the double click truly lands on
    // empty space.
    const QPoint below(20, list()->viewport()->height() - 10);
    ASSERT_FALSE(list()->indexAt(below).isValid());
    QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, below);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(memo()->toPlainText(), QStringLiteral("typed"));
    EXPECT_EQ(list()->rowCount(), 1);
}

// Both ways remove the selected row only. The action N1 is checked to be the delete item of the
// pmFun menu.
TEST_F(NoticeDialog, DeleteKeyAndMenuItemRemoveTheSelectedRow)
{
    QAction* deleteItem = part<QAction>("N1");
    ASSERT_NE(deleteItem, nullptr);
    EXPECT_EQ(deleteItem->text(), QStringLiteral("删除"));
    EXPECT_TRUE(part<QMenu>("pmFun")->actions().contains(deleteItem));
    const struct
    {
        const char* how;
        std::function<void()> remove;
    } ways[] = {
        {"Delete key", [this] { QTest::keyClick(list(), Qt::Key_Delete); }},
        {"menu item", [deleteItem] { deleteItem->trigger(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        // Emptying the history makes each way start from the same three rows.
        list()->setRowCount(0);
        for (const char* text : {"a", "b", "c"})
            send(QLatin1String(text));
        open();
        list()->selectRow(1);
        way.remove();
        EXPECT_EQ(rows(0), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
        // With nothing selected nothing more goes.
        way.remove();
        EXPECT_EQ(rows(0), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
        EXPECT_TRUE(dialog.isVisible());
    }
}

// While a composition is open, Return belongs to the input method and sends nothing. Committing
// "请" leaves it in the memo without sending, and only the next Return sends it.
TEST_F(NoticeDialog, EnterThatEndsACompositionDoesNotSend)
{
    memo()->clear();
    QInputMethodEvent composing(QStringLiteral("qing"), {});
    QApplication::sendEvent(memo(), &composing);
    QTest::keyClick(memo(), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());

    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("请"));
    QApplication::sendEvent(memo(), &commit);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(memo()->toPlainText(), QStringLiteral("请"));
    EXPECT_EQ(list()->rowCount(), 0);

    // Once the composition is over, Enter sends again.
    QTest::keyClick(memo(), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(rows(0), QStringList{QStringLiteral("请")});
}

} // namespace
