/*
 * Drives HotkeyEdit with synthetic key events and checks the 16-bit value and the text it shows.
 * It then checks that GlobalHotkeys gives up its grabs while the editor has the focus. The value
 * keeps the key code in its low byte and the modifiers in its high byte, as the table shows: Ctrl
 * adds 0x4000, Alt 0x8000 and Shift 0x2000, so Ctrl+Shift+F1 is 0x4000 + 0x2000 + 0x70 = 0x6070.
 * FlagBackend records the grabs in a set that the test reads.
 */
#include "ui/HotkeyEdit.h"
#include "hotkeys/GlobalHotkeys.h"

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>
#include <set>

// Readable failures: QString as its text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

TEST(HotkeyEdit, KeyPressesGiveTheHotkeyValue)
{
    struct Case
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        quint16 value;
        const char* text;
    };
    // Shift+! is stored as the digit's code 0x31 and shown as Shift+1, and the keypad modifier
    // turns 5 into 0x65, shown as Num 5. The stored code follows the key pressed, not the
    // character it types.
    const Case cases[] = {
        {Qt::Key_F1, Qt::ControlModifier, 0x4070, "Ctrl+F1"},
        {Qt::Key_F1, Qt::AltModifier, 0x8070, "Alt+F1"},
        {Qt::Key_F1, Qt::ControlModifier | Qt::AltModifier, 0xC070, "Ctrl+Alt+F1"},
        {Qt::Key_F9, Qt::NoModifier, 0x0078, "F9"},
        {Qt::Key_A, Qt::ShiftModifier, 0x2041, "Shift+A"},
        {Qt::Key_F1, Qt::ControlModifier | Qt::ShiftModifier, 0x6070, "Ctrl+Shift+F1"},
        {Qt::Key_F1, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, 0xE070, "Ctrl+Shift+Alt+F1"},
        {Qt::Key_Exclam, Qt::ShiftModifier, 0x2031, "Shift+1"},
        {Qt::Key_5, Qt::ControlModifier | Qt::KeypadModifier, 0x4065, "Ctrl+Num 5"},
        {Qt::Key_Delete, Qt::ControlModifier, 0x402E, "Ctrl+Delete"},
        {Qt::Key_Tab, Qt::ControlModifier, 0x4009, "Ctrl+Tab"},
        {Qt::Key_Space, Qt::NoModifier, 0x0020, "Space"},
    };
    HotkeyEdit edit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Reset before each click so that one case's value cannot carry into the next.
        edit.setValue(0);
        QTest::keyClick(&edit, c.key, c.modifiers);
        EXPECT_EQ(edit.value(), c.value);
        EXPECT_EQ(edit.text(), QString::fromLatin1(c.text));
    }
}

// Both keys reset the value to 0, and the editor then shows the same empty text as a freshly built
// one.
TEST(HotkeyEdit, BackspaceOrDeleteClears)
{
    HotkeyEdit edit;
    EXPECT_EQ(edit.text(), QStringLiteral("无"));
    for (Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete}) {
        edit.setValue(0x4070);
        EXPECT_EQ(edit.text(), QStringLiteral("Ctrl+F1"));
        QTest::keyClick(&edit, key);
        EXPECT_EQ(edit.value(), 0);
        EXPECT_EQ(edit.text(), QStringLiteral("无"));
    }
}

TEST(HotkeyEdit, ModifiersAloneArePreviewedButNotTaken)
{
    HotkeyEdit edit;
    edit.setValue(0x0078);
    // Single events: QTest::keyPress would also press and release the modifiers it is given.
    QTest::simulateEvent(&edit, true, Qt::Key_Control, Qt::NoModifier, {}, false);
    EXPECT_EQ(edit.text(), QStringLiteral("Ctrl+"));
    QTest::simulateEvent(&edit, true, Qt::Key_Alt, Qt::ControlModifier, {}, false);
    EXPECT_EQ(edit.text(), QStringLiteral("Ctrl+Alt+"));
    QTest::simulateEvent(&edit, false, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, {}, false);
    EXPECT_EQ(edit.text(), QStringLiteral("Ctrl+"));
    QTest::simulateEvent(&edit, false, Qt::Key_Control, Qt::ControlModifier, {}, false);
    // Releasing the last modifier drops the preview and shows the stored value again. Holding
    // modifiers alone never changed it.
    EXPECT_EQ(edit.text(), QStringLiteral("F9"));
    EXPECT_EQ(edit.value(), 0x0078);

    // Keys a hotkey cannot use leave the value alone.
    QTest::keyClick(&edit, Qt::Key_CapsLock);
    EXPECT_EQ(edit.value(), 0x0078);
    EXPECT_EQ(edit.text(), QStringLiteral("F9"));
}

TEST(HotkeyEdit, TypingNeverEntersText)
{
    HotkeyEdit edit;
    QTest::keyClicks(&edit, QStringLiteral("ab"));
    // Each letter replaces the previous hotkey instead of appending to it, and a lowercase letter
    // is stored as its uppercase code, 'B' = 0x42.
    EXPECT_EQ(edit.text(), QStringLiteral("B"));
    EXPECT_EQ(edit.value(), 'B');
}

// Records whether the program's own grabs are held.
class FlagBackend : public HotkeyBackend
{
public:
    explicit FlagBackend(std::set<int>& held) : m_held(held) {}
    // Returns false when the id is already held, so a second grab of the same id counts as a
    // failed grab.
    bool grab(int id, HotkeyValue) override { return m_held.insert(id).second; }
    void ungrab(int id) override { m_held.erase(id); }

private:
    std::set<int>& m_held;
};

TEST(HotkeyEdit, GlobalHotkeysAreSuspendedWhileItHasTheFocus)
{
    std::set<int> held;
    // GlobalHotkeys owns the backend, and the test keeps only the set the backend writes to.
    GlobalHotkeys hotkeys{std::make_unique<FlagBackend>(held)};
    ASSERT_TRUE(hotkeys.registerHotkey(1, 0x4070));

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit;
    auto* edit = new HotkeyEdit;
    layout->addWidget(other);
    layout->addWidget(edit);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    other->setFocus();
    EXPECT_EQ(held, std::set<int>{1});
    // When focus enters the editor, every grab is released so the key events reach the editor.
    // When focus leaves, the grabs are taken back.
    edit->setFocus();
    EXPECT_TRUE(edit->hasFocus());
    EXPECT_TRUE(held.empty());
    // The combination the grab would otherwise swallow reaches the editor.
    QTest::keyClick(edit, Qt::Key_F1, Qt::ControlModifier);
    EXPECT_EQ(edit->value(), 0x4070);

    other->setFocus();
    EXPECT_EQ(held, std::set<int>{1});

    // Closing the window with the editor focused gives the grabs back as well.
    edit->setFocus();
    EXPECT_TRUE(held.empty());
    window.hide();
    EXPECT_EQ(held, std::set<int>{1});
}

} // namespace
