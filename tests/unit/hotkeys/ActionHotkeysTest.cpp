/*
 * Tests ActionHotkeys, which reads the four key fields of a TIniOpt, registers one global hotkey
 * per slot through a GlobalHotkeys over a HotkeyBackend, and returns a single message naming every
 * key it could not take. FakeBackend records each grab in FakeSystem::grabbed by id and refuses
 * any virtual-key code listed in FakeSystem::refused, reporting that cause through lastRefusal.
 * Every test calls ClearHotKeyIds before RegisterHotKeys. Slots are then read back with HotKeyId,
 * which gives the slot number for a held key and -1 for a slot that holds nothing.
 */
#include "hotkeys/ActionHotkeys.h"
#include "hotkeys/NullHotkeyBackend.h"
#include "shell/IniOptUnit.h"

#include <gtest/gtest.h>
#include <map>

// Readable failures: QString as its text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// The window system: which ids hold a grab, and why a key (by its virtual-key code) cannot be had.
struct FakeSystem
{
    // Id to word for each grab currently held; ungrab erases the entry, so an empty map means
    // every grab was given back.
    std::map<int, quint16> grabbed;
    // Looked up by virtual-key code only, so a refused F9 is refused with or without modifiers.
    std::map<quint8, HotkeyRefusal::Cause> refused;
};

class FakeBackend : public HotkeyBackend
{
public:
    explicit FakeBackend(FakeSystem& system) : m_system(system) {}
    // A refusal stores the cause for lastRefusal and leaves grabbed untouched; a success records
    // the word under the id, replacing any earlier word for that id.
    bool grab(int id, HotkeyValue value) override
    {
        const auto refusal = m_system.refused.find(value.vk());
        if (refusal != m_system.refused.end()) {
            m_last = {refusal->second};
            return false;
        }
        m_system.grabbed[id] = value.word();
        return true;
    }
    void ungrab(int id) override { m_system.grabbed.erase(id); }
    HotkeyRefusal lastRefusal() const override { return m_last; }

private:
    // Held by reference, so the FakeSystem must outlive the backend; each test declares it before
    // the ActionHotkeys that owns the backend.
    FakeSystem& m_system;
    HotkeyRefusal m_last;
};

// Words are packed as HotkeyValue packs them: the low byte is the virtual-key code and 0x4000 the
// Ctrl bit, so kCtrl | kF1 is 0x4070.
constexpr quint16 kCtrl = 0x4000, kF1 = 0x70, kF2 = 0x71, kF9 = 0x78, kF10 = 0x79;

// Only the four key fields are set; every other TIniOpt field keeps its default.
TIniOpt settingsOf(qint32 appraise, qint32 welcome, qint32 notice, qint32 pause)
{
    TIniOpt settings;
    settings.AppraiseKey = appraise;
    settings.WelcomeKey = welcome;
    settings.NoticeKey = notice;
    settings.PauseKey = pause;
    return settings;
}

TEST(ActionHotkeys, EachSlotIsRegisteredUnderItsNumberAndGivenBack)
{
    FakeSystem system;
    ActionHotkeys hotkeys(std::make_unique<GlobalHotkeys>(std::make_unique<FakeBackend>(system)));
    for (int slot = 1; slot <= HotkeySlots::kCount; ++slot)
        EXPECT_EQ(0, hotkeys.HotKeyId(slot)) << "before the panel's creation step";
    hotkeys.ClearHotKeyIds();

    // Notice has none (0), and a negative value is none as well.
    EXPECT_EQ(QString(), hotkeys.RegisterHotKeys(settingsOf(kCtrl | kF1, kCtrl | kF2, 0, -1)));
    // A registered slot's id is its own number: Appraise holds id 1 and Welcome id 2.
    EXPECT_EQ(1, hotkeys.HotKeyId(HotkeySlots::Appraise));
    EXPECT_EQ(2, hotkeys.HotKeyId(HotkeySlots::Welcome));
    EXPECT_EQ(-1, hotkeys.HotKeyId(HotkeySlots::Notice));
    EXPECT_EQ(-1, hotkeys.HotKeyId(HotkeySlots::Pause));
    // Only two grabs are recorded: the 0 and -1 settings leave no entry.
    EXPECT_EQ((std::map<int, quint16>{{1, kCtrl | kF1}, {2, kCtrl | kF2}}), system.grabbed);

    // After unregistering, every slot reads -1, not the 0 it read before ClearHotKeyIds.
    hotkeys.UnregisterHotKeys();
    EXPECT_TRUE(system.grabbed.empty());
    for (int slot = 1; slot <= HotkeySlots::kCount; ++slot)
        EXPECT_EQ(-1, hotkeys.HotKeyId(slot)) << slot;
}

TEST(ActionHotkeys, KeysThatCannotBeHadAreNamedOneLinePerCause)
{
    struct Case
    {
        const char* what;
        std::map<quint8, HotkeyRefusal::Cause> refused;
        TIniOpt settings;
        QString message;
    };
    // In "two of one cause", F10 (Appraise) and F9 (Pause) share the Taken cause, so one line
    // lists both. In "three causes", Appraise is Ctrl with no key, Welcome's F9 is refused as
    // NoSuchKey, and Pause repeats Notice's Ctrl+F2, so Pause is named together with the slot it
    // repeats while Notice keeps its key.
    const Case cases[] = {
        {"every key had", {}, settingsOf(kCtrl | kF1, kCtrl | kF2, kF9, kF10), QString()},
        {"two of one cause, one line",
         {{kF9, HotkeyRefusal::Taken}, {kF10, HotkeyRefusal::Taken}},
         settingsOf(kF10, kCtrl | kF2, 0, kF9),
         QStringLiteral("以下快捷键已被其他程序占用，无法使用：邀请评价（F10）、暂停（F9）")},
        // The lines come in the causes' order, not in the order of the slots.
        {"three causes",
         {{kF9, HotkeyRefusal::NoSuchKey}},
         settingsOf(kCtrl, kF9, kCtrl | kF2, kCtrl | kF2),
         QStringLiteral("以下快捷键与其他操作的快捷键相同，无法使用：暂停（Ctrl+F2，同通知）\n"
                        "以下快捷键在此键盘上没有对应的按键，无法使用：欢迎光临（F9）\n"
                        "以下快捷键没有设置按键，无法使用：邀请评价")},
        {"the same keys as another slot",
         {},
         settingsOf(kCtrl | kF1, kCtrl | kF1, 0, kCtrl | kF1),
         QStringLiteral("以下快捷键与其他操作的快捷键相同，无法使用：欢迎光临（Ctrl+F1，同邀请评价）、"
                        "暂停（Ctrl+F1，同邀请评价）")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.refused = c.refused;
        ActionHotkeys hotkeys(std::make_unique<GlobalHotkeys>(std::make_unique<FakeBackend>(system)));
        hotkeys.ClearHotKeyIds();
        // The whole message is compared, so line order, separators and each key's text in
        // parentheses all count.
        EXPECT_EQ(c.message, hotkeys.RegisterHotKeys(c.settings));
        // Because ids equal slot numbers, each recorded grab's id must also be what HotKeyId
        // returns for that slot.
        for (const auto& [id, word] : system.grabbed)
            EXPECT_EQ(id, hotkeys.HotKeyId(id)) << "a key that was had is in its slot";
    }
}

TEST(ActionHotkeys, WithoutGlobalHotkeysEveryKeyIsNamedOnce)
{
    // With NullHotkeyBackend every slot that has a key goes into one line under a single
    // desktop-wide reason; the two slots set to 0 are not named, and no slot keeps an id.
    ActionHotkeys hotkeys(std::make_unique<GlobalHotkeys>(std::make_unique<NullHotkeyBackend>()));
    hotkeys.ClearHotKeyIds();
    EXPECT_EQ(QStringLiteral("此桌面不支持全局快捷键，以下快捷键无法使用：邀请评价（Ctrl+F1）、欢迎光临（Ctrl+F2）"),
              hotkeys.RegisterHotKeys(settingsOf(kCtrl | kF1, kCtrl | kF2, 0, 0)));
    EXPECT_EQ(-1, hotkeys.HotKeyId(HotkeySlots::Appraise));
    EXPECT_EQ(-1, hotkeys.HotKeyId(HotkeySlots::Welcome));
}

} // namespace
