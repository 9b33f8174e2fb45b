// The login dialog: the login click, the remembered names in Local.dat, and the keyboard path.
#include "RecordingNotifier.h"

#include "common/AppError.h"
#include "ui/TfmLogin.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

// Never printed: comparisons with it go through EXPECT_TRUE so a failure shows no value.
const QString kPassword = QStringLiteral("s3cret#Pw");

// Each test runs with a fresh temporary directory as the current directory, so the Local.dat that
// the dialog reads and writes by relative path is a new file every time. The two callbacks given
// to the dialog record into the public fields below.
class LoginDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT here ends the test before the directory change, so a failed temporary
        // directory never leads to writing Local.dat into the real working directory.
        ASSERT_TRUE(m_dir.isValid());
        m_previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }
    void TearDown() override
    {
        // The dialog is destroyed before the previous directory is restored.
        dialog.reset();
        QDir::setCurrent(m_previousDir);
    }

    // A fresh dialog, as at start-up: it reads Local.dat as it is now.
    TfmLogin& open()
    {
        // Each call replaces any earlier dialog, so the new one reads Local.dat afresh. The login
        // callback records the name and returns staffLogin's verdict, or true when no staffLogin
        // is set. The settings callback only counts.
        dialog = std::make_unique<TfmLogin>(
            [this](const QString& name, const QString& password) {
                names << name;
                // This only accumulates: one login with any other password keeps it false for the
                // rest of the test.
                passwordsMatched = passwordsMatched && password == kPassword;
                return staffLogin ? staffLogin(name) : true;
            },
            [this] { ++settingsShown; });
        dialog->show();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function
        // returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        return *dialog;
    }

    // If no child has that object name, the test fails with that name and the nullptr is handed
    // back as it is.
    template <class T> T* part(const char* name)
    {
        T* found = dialog->findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QComboBox* userId() { return part<QComboBox>("cbbUserID"); }
    QLineEdit* password() { return part<QLineEdit>("edtPassword"); }
    QPushButton* loginButton() { return part<QPushButton>("btnLogin"); }

    // setEditText types the name into the combo's edit, so the name need not be one of the
    // remembered items.
    void fill(const QString& name)
    {
        userId()->setEditText(name);
        password()->setText(kPassword);
    }
    // Returns true only when the click closed the dialog with Accepted. Any failure leaves the
    // result as it was.
    bool loginAs(const QString& name)
    {
        open();
        fill(name);
        QTest::mouseClick(loginButton(), Qt::LeftButton);
        return dialog->result() == QDialog::Accepted;
    }

    // Reads the combo's items, which are the remembered names, not the text in its edit.
    QStringList listed()
    {
        QStringList items;
        for (int i = 0; i < userId()->count(); ++i)
            items << userId()->itemText(i);
        return items;
    }

    static void writeLocalDat(const QByteArray& content)
    {
        QFile file(QStringLiteral("Local.dat"));
        // ASSERT works here because the function returns void. A failure ends only this helper,
        // not the whole test.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    static QByteArray readLocalDat()
    {
        QFile file(QStringLiteral("Local.dat"));
        // Gives an empty array when the file is missing or cannot be opened, for example while
        // Local.dat is a directory.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Its boxes, boxFlags and balloons lists hold what the dialog showed, in order.
    RecordingNotifier notifier;
    std::unique_ptr<TfmLogin> dialog;
    // Left empty, every login attempt succeeds.
    std::function<bool(const QString&)> staffLogin;
    QStringList names;
    bool passwordsMatched = true;
    int settingsShown = 0;

private:
    QTemporaryDir m_dir;
    QString m_previousDir;
};

// Each case uses a fresh dialog. For example, an empty name stops before the login callback (names
// stays empty), while the three others reach it and differ only in how it fails.
TEST_F(LoginDialog, FailuresShowTheirTextAndLeaveTheDialogAsItWas)
{
    struct Case
    {
        const char* what;
        QString name;
        std::function<bool(const QString&)> login;
        QString shown;
        bool called;
    };
    // The trailing blanks are part of the texts the dialog shows. An AppError shows its message,
    // and any other exception shows its what() text.
    const Case cases[] = {
        {"empty name", QString(), nullptr, QStringLiteral("用户名不能为空！   "), false},
        {"no staff record", QStringLiteral("zhang"), [](const QString&) { return false; },
         QStringLiteral("用户名或密码错误！    "), true},
        {"service failure", QStringLiteral("zhang"),
         [](const QString&) -> bool { throw AppError(QStringLiteral("无法连接到服务器")); },
         QStringLiteral("无法连接到服务器"), true},
        {"other exception", QStringLiteral("zhang"),
         [](const QString&) -> bool { throw std::runtime_error("device gone"); }, QStringLiteral("device gone"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // open() resets none of the fixture's records, so each case clears them itself.
        notifier.boxes.clear();
        notifier.boxFlags.clear();
        names.clear();
        staffLogin = c.login;
        open();
        fill(c.name);
        QTest::mouseClick(loginButton(), Qt::LeftButton);

        EXPECT_EQ(notifier.boxes, QStringList{c.shown});
        EXPECT_EQ(notifier.boxFlags, QList<int>{MB_ICONERROR});
        EXPECT_EQ(names.size(), c.called ? 1 : 0);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_NE(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(userId()->currentText(), c.name);
        EXPECT_TRUE(password()->text() == kPassword);
        EXPECT_TRUE(loginButton()->isEnabled());
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_FALSE(QFile::exists(QStringLiteral("Local.dat")));
        // Joined so the check covers every box, not just the first.
        EXPECT_FALSE(notifier.boxes.join(QString()).contains(kPassword));
    }
}

TEST_F(LoginDialog, SuccessRemembersTheNameForTheNextStart)
{
    EXPECT_TRUE(loginAs(QStringLiteral("zhang")));
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(notifier.boxes.isEmpty());
    EXPECT_EQ(names, QStringList{QStringLiteral("zhang")});
    EXPECT_TRUE(passwordsMatched);
    // Whatever the dialog writes to Local.dat holds the name but not the password.
    EXPECT_FALSE(readLocalDat().contains(kPassword.toUtf8()));

    open();
    EXPECT_EQ(listed(), QStringList{QStringLiteral("zhang")});
    EXPECT_EQ(userId()->currentText(), QStringLiteral("zhang"));
}

// Names are compared without regard to case. "zhANG" matches the stored "Zhang", so it adds
// nothing and the first spelling stays. New names are appended in the order of their first login.
TEST_F(LoginDialog, NamesDifferingInCaseAreOneEntrySpelledAsFirst)
{
    EXPECT_TRUE(loginAs(QStringLiteral("Zhang")));
    EXPECT_TRUE(loginAs(QStringLiteral("zhANG")));
    EXPECT_TRUE(loginAs(QStringLiteral("li")));
    open();
    EXPECT_EQ(listed(), (QStringList{QStringLiteral("Zhang"), QStringLiteral("li")}));
}

TEST_F(LoginDialog, NamesWithCommasQuotesAndBlanksComeBackWhole)
{
    // An existing file with CRLF line ends. Its name stays first, the new ones follow it, and the
    // edit shows that first name rather than the last one used.
    writeLocalDat("[Local]\r\nLoginID=wang\r\n");
    const QStringList awkward{QStringLiteral("li,si"), QStringLiteral("say \"hi\""), QStringLiteral("a b")};
    for (const QString& name : awkward)
        EXPECT_TRUE(loginAs(name));
    // A name containing a comma is written in quotes, so reading it back gives one name, not two.
    EXPECT_TRUE(readLocalDat().contains("\"li,si\""));
    open();
    EXPECT_EQ(listed(), QStringList{QStringLiteral("wang")} + awkward);
    EXPECT_EQ(userId()->currentText(), QStringLiteral("wang"));
}

TEST_F(LoginDialog, LocalDatWithoutNamesGivesAnEmptyList)
{
    // Four files without a name: empty, a section without the key, the key with an empty value,
    // and the key under another section.
    const QByteArray contents[] = {"", "[Local]\n", "[Local]\nLoginID=\n", "[Other]\nLoginID=zhang\n"};
    for (const QByteArray& content : contents) {
        SCOPED_TRACE(content.toStdString());
        writeLocalDat(content);
        open();
        EXPECT_EQ(userId()->count(), 0);
        EXPECT_TRUE(userId()->currentText().isEmpty());
    }
}

TEST_F(LoginDialog, UnwritableLocalDatDoesNotStopTheLogin)
{
    // A directory named Local.dat cannot be opened as a file for writing. The login is still
    // accepted, and no box appears.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("Local.dat")));
    EXPECT_TRUE(loginAs(QStringLiteral("zhang")));
    EXPECT_TRUE(notifier.boxes.isEmpty());
}

TEST_F(LoginDialog, EnterInTheNameMovesOnEnterInThePasswordLogsIn)
{
    open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    EXPECT_TRUE(userId()->hasFocus());
    // Closing this dialog ends the program: Escape is no way to do it.
    QTest::keyClick(userId(), Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    QTest::keyClicks(userId(), QStringLiteral("zhang"));
    QTest::keyClick(userId(), Qt::Key_Return);
    EXPECT_TRUE(password()->hasFocus());
    EXPECT_TRUE(names.isEmpty());
    EXPECT_TRUE(dialog->isVisible());
    // Enter must not slip the typed name into the list either.
    EXPECT_EQ(userId()->count(), 0);

    QTest::keyClicks(password(), kPassword);
    // Key_Enter is the keypad key, while the name field was tested with Key_Return. Both end their
    // field.
    QTest::keyClick(password(), Qt::Key_Enter);
    EXPECT_EQ(names, QStringList{QStringLiteral("zhang")});
    EXPECT_TRUE(passwordsMatched);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

// depth counts calls into the login callback. Only the first call tries a nested click and Return.
// Each call returns false, so each attempt shows one error box.
TEST_F(LoginDialog, SecondClickWhileLoggingInStartsNoSecondLogin)
{
    int depth = 0;
    staffLogin = [&](const QString&) {
        ++depth;
        // While a login runs, the button is disabled and an override cursor is set.
        EXPECT_FALSE(loginButton()->isEnabled());
        EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
        if (depth == 1) {
            // What a nested event loop inside the login sequence could deliver.
            loginButton()->click();
            QTest::keyClick(password(), Qt::Key_Return);
            QCoreApplication::processEvents();
        }
        return false;
    };
    open();
    fill(QStringLiteral("zhang"));
    QTest::mouseClick(loginButton(), Qt::LeftButton);
    // The nested click and Return started no second login, and only one error box came.
    EXPECT_EQ(names.size(), 1);
    EXPECT_EQ(notifier.boxes.size(), 1);
    EXPECT_TRUE(loginButton()->isEnabled());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // The guard is released: the next attempt runs.
    depth = 5;
    // With depth above 1, this attempt makes no nested input, so it just counts as the second
    // login.
    QTest::mouseClick(loginButton(), Qt::LeftButton);
    EXPECT_EQ(names.size(), 2);
}

TEST_F(LoginDialog, PasswordIsShownAsHashes)
{
    open();
    password()->setText(kPassword);
    EXPECT_EQ(password()->echoMode(), QLineEdit::Password);
    // The character comes from the widget's style hint, so this checks the style the field
    // actually uses.
    EXPECT_EQ(password()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password()), '#');
    EXPECT_TRUE(password()->displayText() == QString(kPassword.size(), QLatin1Char('#')));
}

TEST_F(LoginDialog, SettingsButtonOpensTheSettings)
{
    open();
    // The settings button only calls the settings callback: no login, and the dialog stays.
    QTest::mouseClick(part<QPushButton>("btnSet"), Qt::LeftButton);
    EXPECT_EQ(settingsShown, 1);
    EXPECT_TRUE(names.isEmpty());
    EXPECT_TRUE(dialog->isVisible());
}

} // namespace
