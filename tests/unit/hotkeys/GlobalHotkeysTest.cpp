/*
 * Tests GlobalHotkeys, which maps caller ids to grabs made through a HotkeyBackend and emits
 * activated(id) for the presses the backend reports. FakeBackend counts every grab attempt,
 * refuses words listed in heldElsewhere and records the rest by id in FakeSystem. Its press method
 * calls activate, and the signal arrives only once the event loop runs. The tests cover keyless
 * values refused before any grab, one id per combination, replacement under an id, nested suspend
 * and resume, the static suspendAll and resumeAll across instances, and a default-constructed
 * instance with no window system.
 */
#include "hotkeys/GlobalHotkeys.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

// Stands in for the window system: which ids hold a grab, and which words another program holds.
struct FakeSystem
{
    std::map<int, quint16> grabbed;
    // Matched on the full word, so holding 0x8070 elsewhere blocks Alt+F1 but not Ctrl+F1
    // (0x4070).
    std::set<quint16> heldElsewhere;
    // Counts refused attempts too, which lets a test prove that a call never reached grab.
    int grabCalls = 0;
};

class FakeBackend : public HotkeyBackend
{
public:
    explicit FakeBackend(FakeSystem& system) : m_system(system) {}
    bool grab(int id, HotkeyValue value) override
    {
        ++m_system.grabCalls;
        if (m_system.heldElsewhere.count(value.word()))
            return false;
        m_system.grabbed[id] = value.word();
        return true;
    }
    void ungrab(int id) override { m_system.grabbed.erase(id); }
    // Reports a press of id exactly as the window system would, through the backend's activate.
    void press(int id) { activate(id); }

private:
    FakeSystem& m_system;
};

// Member order matters: system exists before backend is built on it, and hotkeys takes ownership
// of backend while the raw pointer is kept for press; destruction runs in reverse, so the backend
// goes before system.
struct Fixture : ::testing::Test
{
    FakeSystem system;
    FakeBackend* backend = new FakeBackend(system);
    GlobalHotkeys hotkeys{std::unique_ptr<HotkeyBackend>(backend)};
};

using GlobalHotkeysTest = Fixture;

TEST_F(GlobalHotkeysTest, RegistersAndGivesBack)
{
    // 0x4070 is Ctrl+F1 and 0x2041 is Shift+A.
    EXPECT_TRUE(hotkeys.registerHotkey(1, 0x4070));
    EXPECT_TRUE(hotkeys.registerHotkey(2, 0x2041));
    EXPECT_EQ(system.grabbed, (std::map<int, quint16>{{1, 0x4070}, {2, 0x2041}}));
    hotkeys.unregisterHotkey(1);
    EXPECT_EQ(system.grabbed, (std::map<int, quint16>{{2, 0x2041}}));
    hotkeys.unregisterAll();
    EXPECT_TRUE(system.grabbed.empty());
    // An id that was never registered is ignored without failing.
    hotkeys.unregisterHotkey(7); // never registered: nothing to do
}

TEST_F(GlobalHotkeysTest, RefusesWhatCannotBeTaken)
{
    system.heldElsewhere.insert(0x8070);
    struct Case
    {
        const char* what;
        quint16 value;
    };
    // 0 and 0x6000 (Ctrl+Shift) have no key. The grabCalls check below expects only the third case
    // to reach the backend, where it is refused.
    const Case cases[] = {{"none", 0}, {"modifiers only", 0x6000}, {"held by another program", 0x8070}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(hotkeys.registerHotkey(3, c.value));
        EXPECT_FALSE(hotkeys.isRegistered(3));
    }
    EXPECT_EQ(system.grabCalls, 1) << "a value without a key never reaches the window system";
    EXPECT_TRUE(system.grabbed.empty());
}

TEST_F(GlobalHotkeysTest, OneCombinationBelongsToOneId)
{
    ASSERT_TRUE(hotkeys.registerHotkey(1, 0x4070));
    EXPECT_FALSE(hotkeys.registerHotkey(2, 0x4070));
    // Stray bits above the modifiers do not make it a different combination.
    EXPECT_FALSE(hotkeys.registerHotkey(2, 0x5070));
    // Adding Shift (0x2000) makes Ctrl+Shift+F1, a combination no id holds.
    EXPECT_TRUE(hotkeys.registerHotkey(2, 0x6070));
}

TEST_F(GlobalHotkeysTest, RegisteringAnIdAgainReplacesIt)
{
    ASSERT_TRUE(hotkeys.registerHotkey(1, 0x4070));
    // Re-registering id 1 gives back its old grab, so only the new word remains.
    ASSERT_TRUE(hotkeys.registerHotkey(1, 0x4071));
    EXPECT_EQ(system.grabbed, (std::map<int, quint16>{{1, 0x4071}}));
    // A failed replacement leaves nothing behind under the id.
    EXPECT_FALSE(hotkeys.registerHotkey(1, 0));
    EXPECT_TRUE(system.grabbed.empty());
}

TEST_F(GlobalHotkeysTest, ActivationArrivesThroughTheEventLoop)
{
    // 0x0078 is F9 without modifiers.
    ASSERT_TRUE(hotkeys.registerHotkey(4, 0x0078));
    QSignalSpy spy(&hotkeys, &GlobalHotkeys::activated);
    backend->press(4);
    EXPECT_EQ(spy.count(), 0) << "must not be emitted from inside the native event filter";
    QCoreApplication::processEvents();
    ASSERT_EQ(spy.count(), 1);
    // The signal's single argument is the id that was pressed.
    EXPECT_EQ(spy.at(0).at(0).toInt(), 4);

    // A press already queued when the hotkey goes away is dropped.
    backend->press(4);
    hotkeys.unregisterHotkey(4);
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(GlobalHotkeysTest, SuspendGivesTheGrabsBackUntilResume)
{
    ASSERT_TRUE(hotkeys.registerHotkey(1, 0x4070));
    // Suspensions count: the second suspend here needs a second resume below before anything is
    // grabbed again.
    hotkeys.suspend();
    hotkeys.suspend();
    EXPECT_TRUE(system.grabbed.empty());

    // Registration while suspended still answers truthfully, but holds nothing yet.
    system.heldElsewhere.insert(0x8071);
    EXPECT_FALSE(hotkeys.registerHotkey(2, 0x8071));
    EXPECT_TRUE(hotkeys.registerHotkey(3, 0x0078));
    EXPECT_TRUE(system.grabbed.empty());

    hotkeys.resume();
    EXPECT_TRUE(system.grabbed.empty()) << "calls nest";
    hotkeys.resume();
    // Only the ids that registered successfully come back: 1 from before the suspend and 3 from
    // during it, and id 2's refusal left nothing to restore.
    EXPECT_EQ(system.grabbed, (std::map<int, quint16>{{1, 0x4070}, {3, 0x0078}}));
    hotkeys.resume(); // one too many: harmless
    EXPECT_FALSE(hotkeys.isSuspended());
}

TEST_F(GlobalHotkeysTest, SuspendAllReachesEveryInstance)
{
    FakeSystem otherSystem;
    // This instance has its own FakeSystem, so the checks below show the static calls reaching
    // every live GlobalHotkeys.
    GlobalHotkeys other{std::make_unique<FakeBackend>(otherSystem)};
    ASSERT_TRUE(hotkeys.registerHotkey(1, 0x4070));
    ASSERT_TRUE(other.registerHotkey(1, 0x4071));
    GlobalHotkeys::suspendAll();
    EXPECT_TRUE(system.grabbed.empty());
    EXPECT_TRUE(otherSystem.grabbed.empty());
    GlobalHotkeys::resumeAll();
    // resumeAll gives each instance back its one grab.
    EXPECT_EQ(system.grabbed.size(), 1u);
    EXPECT_EQ(otherSystem.grabbed.size(), 1u);
}

// Relies on the test main creating only a QCoreApplication: registration returns false, and
// suspend, resume, unregisterAll and event processing emit nothing.
TEST(GlobalHotkeysWithoutWindowSystem, RegistrationFailsQuietly)
{
    // This program has a QCoreApplication only: no X11 connection to grab on.
    GlobalHotkeys hotkeys;
    QSignalSpy spy(&hotkeys, &GlobalHotkeys::activated);
    EXPECT_FALSE(hotkeys.registerHotkey(1, 0x4070));
    hotkeys.suspend();
    hotkeys.resume();
    hotkeys.unregisterAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 0);
}

} // namespace
