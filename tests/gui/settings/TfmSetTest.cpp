/*
 * Checks the TfmSet settings dialog: its pages and widget layout, how Save parses the editors into
 * the TIniOpt it was given and writes Config.ini, and how it handles bad integers, Escape and the
 * close box. For each test the fixture moves the working directory to a fresh temporary directory.
 * The file Save writes can then be read back with TIniOpt::LoadFromFile or opened raw. The dialog
 * writes into the fixture's opt, which the tests inspect directly. The notifier records the
 * message boxes raised during the test, so their texts, captions and icon flags can be compared.
 */
#include "ui/TfmSet.h"
#include "RecordingNotifier.h"
#include "shell/IniOptUnit.h"
#include "ui/HotkeyEdit.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

// Readable failures: QString as its text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Every test runs in a working directory of its own, where Config.ini is written.
class SettingsDialog : public ::testing::Test
{
protected:
    // These starting values are what each editor should show when the dialog is built. NoticeKey 0
    // leaves one hotkey editor empty.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_previousDir = QDir::currentPath();
        // Save is given no path, yet its file appears here, so each test reads and writes only its
        // own Config.ini.
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
        opt.DevID = 65;
        opt.ServerIP = QStringLiteral("10.0.0.5");
        opt.ServerPort = 60002;
        opt.AppraiseKey = 0x4070;
        opt.WelcomeKey = 0x8071;
        opt.NoticeKey = 0;
        opt.PauseKey = 0x0078;
    }
    void TearDown() override { QDir::setCurrent(m_previousDir); }

    QString configPath() const { return m_dir.filePath(QStringLiteral("Config.ini")); }
    // Loads a separate TIniOpt from the written file, so what Save stored in memory and what it
    // wrote to disk are checked apart.
    TIniOpt savedSettings() const
    {
        TIniOpt saved;
        saved.LoadFromFile(configPath());
        return saved;
    }
    // EXPECT_NE reports a missing object name as a failure without stopping the test, and null is
    // still returned to the caller.
    template <typename T> static T* child(TfmSet& dialog, const char* name)
    {
        T* found = dialog.findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Clicking the button runs Save through its clicked signal, the way a user would.
    static void clickSave(TfmSet& dialog) { QTest::mouseClick(child<QPushButton>(dialog, "btnSave"), Qt::LeftButton); }

    TIniOpt opt;
    RecordingNotifier notifier;

private:
    QTemporaryDir m_dir;
    QString m_previousDir;
};

// Compares the seven fields Save handles, one EXPECT each, so every mismatch is reported rather
// than only the first.
void expectSame(const TIniOpt& a, const TIniOpt& b)
{
    EXPECT_EQ(a.DevID, b.DevID);
    EXPECT_EQ(a.ServerIP, b.ServerIP);
    EXPECT_EQ(a.ServerPort, b.ServerPort);
    EXPECT_EQ(a.AppraiseKey, b.AppraiseKey);
    EXPECT_EQ(a.WelcomeKey, b.WelcomeKey);
    EXPECT_EQ(a.NoticeKey, b.NoticeKey);
    EXPECT_EQ(a.PauseKey, b.PauseKey);
}

TEST_F(SettingsDialog, LayoutAndCaptions)
{
    TfmSet dialog(opt);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("参数设置"));
    EXPECT_EQ(dialog.size(), QSize(389, 208));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()) << "a dialog border does not resize";

    auto* pages = child<QTabWidget>(dialog, "pgc1");
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->geometry(), QRect(6, 8, 377, 145));
    ASSERT_EQ(pages->count(), 2);
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(pages->widget(0)->objectName(), QStringLiteral("ts1"));
    EXPECT_EQ(pages->tabText(0), QStringLiteral("基本设置"));
    EXPECT_EQ(pages->widget(1)->objectName(), QStringLiteral("ts2"));
    EXPECT_EQ(pages->tabText(1), QStringLiteral("快捷键设置"));

    struct Place
    {
        const char* editor;
        const char* page;
        QRect geometry;
        const char* label;
        const char* caption;
    };
    const Place places[] = {
        {"edtDevID", "ts1", {136, 20, 57, 21}, "lbl2", "评价器设备地址"},
        {"edtServerIP", "ts1", {136, 52, 121, 21}, "lbl1", "通讯服务器IP"},
        {"edtServerPort", "ts1", {136, 84, 57, 21}, "lbl3", "通讯服务器端口"},
        {"hkWelcome", "ts2", {80, 24, 65, 19}, "lbl4", "欢迎光临"},
        {"hkAppInvite", "ts2", {232, 24, 65, 19}, "lbl5", "邀请评价"},
        {"hkNotice", "ts2", {80, 72, 65, 19}, "lbl6", "通知"},
        {"hkPause", "ts2", {232, 72, 65, 19}, "lbl7", "暂停"},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.editor);
        auto* editor = child<QLineEdit>(dialog, place.editor);
        auto* label = child<QLabel>(dialog, place.label);
        ASSERT_TRUE(editor && label);
        EXPECT_EQ(editor->parentWidget()->objectName(), QLatin1String(place.page));
        EXPECT_EQ(editor->geometry(), place.geometry);
        EXPECT_EQ(label->parentWidget(), editor->parentWidget());
        EXPECT_EQ(label->text(), QString::fromUtf8(place.caption));
        EXPECT_LE(label->geometry().right(), editor->geometry().left()) << "the label stays left of its editor";
        // Editors whose names start with hk must be HotkeyEdit and the edt ones must not.
        // findChild<QLineEdit> above found both kinds, so a HotkeyEdit is also a QLineEdit.
        EXPECT_EQ(editor->inherits("HotkeyEdit"), QByteArray(place.editor).startsWith("hk"));
    }
    auto* save = child<QPushButton>(dialog, "btnSave");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), QStringLiteral("保存"));
    EXPECT_EQ(save->geometry(), QRect(157, 168, 75, 25));
}

TEST_F(SettingsDialog, SaveStoresAndWritesAllSevenValues)
{
    TfmSet dialog(opt);
    dialog.show();
    // A leading space is accepted: " 7" is stored as 7.
    child<QLineEdit>(dialog, "edtDevID")->setText(QStringLiteral(" 7"));
    child<QLineEdit>(dialog, "edtServerIP")->setText(QStringLiteral("127.0.0.1"));
    // A $ prefix reads as hexadecimal: $2710 = 0x2710 = 10000.
    child<QLineEdit>(dialog, "edtServerPort")->setText(QStringLiteral("$2710"));
    child<HotkeyEdit>(dialog, "hkAppInvite")->setValue(0x2041);
    child<HotkeyEdit>(dialog, "hkWelcome")->setValue(0xE070);
    child<HotkeyEdit>(dialog, "hkNotice")->setValue(0x4060);
    child<HotkeyEdit>(dialog, "hkPause")->setValue(0x0079);
    clickSave(dialog);

    TIniOpt expected;
    expected.DevID = 7;
    expected.ServerIP = QStringLiteral("127.0.0.1");
    expected.ServerPort = 10000;
    expected.AppraiseKey = 0x2041;
    expected.WelcomeKey = 0xE070; // zero-extended, not a negative 16-bit number
    expected.NoticeKey = 0x4060;
    expected.PauseKey = 0x0079;
    expectSame(opt, expected);
    expectSame(savedSettings(), expected);

    QFile file(configPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // Hotkeys are written as unsigned decimal, so 0xE070 = 57344 + 112 = 57456, under the key name
    // Welcom.
    EXPECT_TRUE(text.contains("Welcom=57456")) << text.constData();

    EXPECT_EQ(notifier.boxes, QStringList{QStringLiteral("系统参数保存成功!重启软件后生效。")});
    EXPECT_EQ(notifier.captions, QStringList{QStringLiteral("Vantrel")});
    EXPECT_EQ(notifier.boxFlags, QList<int>{MB_ICONINFORMATION});
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(SettingsDialog, BadIntegerKeepsTheFieldsBeforeItInMemoryAndWritesNothing)
{
    struct Case
    {
        const char* devId;
        const char* port;
        const char* message;
        // What reached opt before the save stopped.
        bool devIdAndServerStored;
    };
    // Save reads the device address, then the server IP, then the port, then the hotkeys. The
    // first integer that fails stops Save with an error box, and the fields before it are already
    // copied into opt. A trailing space fails the port, even though a leading space passes for the
    // device address.
    const Case cases[] = {
        {"", "60002", "'' is not a valid integer value.", false},
        // The device address comes first: a bad port behind it is never read.
        {"x1", "bad", "'x1' is not a valid integer value.", false},
        {"7", "abc", "'abc' is not a valid integer value.", true},
        {"7", "", "'' is not a valid integer value.", true},
        {"7", "60002 ", "'60002 ' is not a valid integer value.", true},
    };
    const TIniOpt before = opt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // opt is reset each round because a failing case may already have changed it.
        opt = before;
        notifier.boxes.clear();
        notifier.boxFlags.clear();
        TfmSet dialog(opt);
        dialog.show();
        child<QLineEdit>(dialog, "edtDevID")->setText(QString::fromUtf8(c.devId));
        child<QLineEdit>(dialog, "edtServerIP")->setText(QStringLiteral("192.0.2.1"));
        child<QLineEdit>(dialog, "edtServerPort")->setText(QString::fromUtf8(c.port));
        child<HotkeyEdit>(dialog, "hkPause")->setValue(0x4041);
        clickSave(dialog);

        EXPECT_EQ(notifier.boxes, QStringList{QString::fromUtf8(c.message)});
        EXPECT_EQ(notifier.boxFlags, QList<int>{MB_ICONERROR});
        TIniOpt expected = before;
        if (c.devIdAndServerStored) {
            expected.DevID = 7;
            expected.ServerIP = QStringLiteral("192.0.2.1");
        }
        expectSame(opt, expected); // the port and the hotkeys after it never
        // Every case fails, so no Config.ini should exist in this test's fresh directory.
        EXPECT_FALSE(QFile::exists(configPath()));
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        // What was typed stays for the next try.
        EXPECT_EQ(child<QLineEdit>(dialog, "edtServerPort")->text(), QString::fromUtf8(c.port));
    }
}

TEST_F(SettingsDialog, EscapeLeavesTheDialogOpenWithWhatWasTyped)
{
    TfmSet dialog(opt);
    // exec runs its own event loop, so the steps are queued with a zero timer to run inside it.
    // The final Save click accepts the dialog and lets exec return.
    QTimer::singleShot(0, &dialog, [&] {
        auto* server = child<QLineEdit>(dialog, "edtServerIP");
        server->setFocus();
        server->setText(QStringLiteral("192.0.2.9"));
        // On a plain QDialog, Escape rejects the dialog. Here it neither closes the dialog nor
        // reverts the typed text.
        QTest::keyClick(server, Qt::Key_Escape);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(server->text(), QStringLiteral("192.0.2.9"));
        clickSave(dialog);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(opt.ServerIP, QStringLiteral("192.0.2.9"));
    EXPECT_EQ(savedSettings().ServerIP, QStringLiteral("192.0.2.9"));
}

TEST_F(SettingsDialog, ClearedHotkeySavesZero)
{
    TfmSet dialog(opt);
    dialog.show();
    auto* welcome = child<HotkeyEdit>(dialog, "hkWelcome");
    ASSERT_EQ(welcome->value(), 0x8071);
    // Backspace clears the editor to 0. Save writes that 0 and leaves the other keys as they were.
    QTest::keyClick(welcome, Qt::Key_Backspace);
    clickSave(dialog);
    EXPECT_EQ(opt.WelcomeKey, 0);
    EXPECT_EQ(savedSettings().WelcomeKey, 0);
    EXPECT_EQ(savedSettings().AppraiseKey, 0x4070);
}

TEST_F(SettingsDialog, EditorsAreFilledOnceAndKeepWhatWasTyped)
{
    // The editors are filled from opt once, when the dialog is constructed.
    TfmSet dialog(opt);
    EXPECT_EQ(child<QLineEdit>(dialog, "edtDevID")->text(), QStringLiteral("65"));
    EXPECT_EQ(child<QLineEdit>(dialog, "edtServerIP")->text(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(child<QLineEdit>(dialog, "edtServerPort")->text(), QStringLiteral("60002"));
    EXPECT_EQ(child<HotkeyEdit>(dialog, "hkAppInvite")->value(), 0x4070);
    EXPECT_EQ(child<HotkeyEdit>(dialog, "hkWelcome")->value(), 0x8071);
    EXPECT_EQ(child<HotkeyEdit>(dialog, "hkNotice")->value(), 0);
    EXPECT_EQ(child<HotkeyEdit>(dialog, "hkPause")->value(), 0x0078);

    dialog.show();
    child<QLineEdit>(dialog, "edtServerIP")->setText(QStringLiteral("typed"));
    dialog.close(); // the close box: no save
    EXPECT_EQ(opt.ServerIP, QStringLiteral("10.0.0.5"));
    EXPECT_FALSE(QFile::exists(configPath()));

    // Changing opt after construction and showing the dialog again does not refresh the editors.
    // Text typed before the close box survives the second show.
    opt.DevID = 99;
    opt.PauseKey = 0x4041;
    dialog.show();
    EXPECT_EQ(child<QLineEdit>(dialog, "edtDevID")->text(), QStringLiteral("65"));
    EXPECT_EQ(child<QLineEdit>(dialog, "edtServerIP")->text(), QStringLiteral("typed"));
    EXPECT_EQ(child<HotkeyEdit>(dialog, "hkPause")->value(), 0x0078);
    // Neither closing nor showing again raises a message box.
    EXPECT_TRUE(notifier.boxes.isEmpty());
}

} // namespace
