#pragma once

#include "HotkeyBackend.h"

#include <QObject>
#include <map>
#include <memory>

// System-wide hotkeys by id. activated() is always delivered through the event loop, never
// from inside the window system's event filter, so a slot that throws meets the application's
// error guard.
class GlobalHotkeys : public QObject
{
    Q_OBJECT

public:
    // Picks the backend of the running window system (X11, else none).
    explicit GlobalHotkeys(QObject* parent = nullptr);
    explicit GlobalHotkeys(std::unique_ptr<HotkeyBackend> backend, QObject* parent = nullptr);
    ~GlobalHotkeys() override;

    static std::unique_ptr<HotkeyBackend> createBackend();

    // False when the combination could not be taken, also for a value without a key and for a
    // combination already registered here under another id; why says which. A second
    // registration under the same id replaces the first.
    bool registerHotkey(int id, quint16 value, HotkeyRefusal* why = nullptr);
    void unregisterHotkey(int id);
    void unregisterAll();
    bool isRegistered(int id) const { return m_hotkeys.count(id) != 0; }

    // Gives the combinations back to the system until resume(), e.g. while a hotkey editor
    // wants to see them. Calls nest.
    void suspend();
    void resume();
    bool isSuspended() const { return m_suspendCount > 0; }

    // The same for every live instance: the hook of the hotkey editor.
    static void suspendAll();
    static void resumeAll();

signals:
    void activated(int id);

private:
    struct Hotkey
    {
        HotkeyValue value;
        bool taken = false;
    };

    void onBackendActivated(int id);

    std::unique_ptr<HotkeyBackend> m_backend;
    std::map<int, Hotkey> m_hotkeys;
    int m_suspendCount = 0;
};
