#pragma once

#include "HotkeyBackend.h"

#include <QAbstractNativeEventFilter>
#include <map>
#include <set>
#include <vector>
#include <xcb/xcb.h>

typedef struct _XCBKeySymbols xcb_key_symbols_t;

// Global hotkeys as passive key grabs on the root window of an X server, on the application's
// own xcb connection. A combination is grabbed for every keycode that carries its key and for
// every state of CapsLock and NumLock, so the locks never hide a hotkey.
class X11HotkeyBackend : public HotkeyBackend, public QAbstractNativeEventFilter
{
public:
    explicit X11HotkeyBackend(xcb_connection_t* connection);
    ~X11HotkeyBackend() override;

    bool grab(int id, HotkeyValue value) override;
    void ungrab(int id) override;
    HotkeyRefusal lastRefusal() const override { return m_lastRefusal; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // One passive grab on the server: a keycode and the exact modifier state it fires in.
    struct Combination
    {
        xcb_keycode_t keycode = 0;
        uint16_t modifiers = 0;
        bool operator==(const Combination&) const = default;
    };

    struct Grab
    {
        HotkeyValue value;
        std::vector<xcb_keycode_t> keycodes;
        uint16_t modifiers = 0;
        // What this client holds on the server for it; empty while the combination is not had.
        std::vector<Combination> held;
    };

    void readKeyboard();
    std::vector<xcb_keycode_t> keycodesOf(quint32 keysym) const;
    uint16_t modifierMaskOf(std::initializer_list<quint32> keysyms) const;
    uint16_t xModifiers(HotkeyValue value) const;
    std::vector<uint16_t> lockCombinations() const;
    std::vector<Combination> combinationsOf(const Grab& grab) const;
    bool grabKeys(const std::vector<Combination>& combinations);
    void ungrabKeys(const std::vector<Combination>& combinations);
    void renewAll();
    void onKeyPress(const xcb_key_press_event_t* event);
    void onKeyRelease(const xcb_key_release_event_t* event);

    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_NONE;
    HotkeyRefusal m_lastRefusal;
    xcb_key_symbols_t* m_symbols = nullptr;
    uint16_t m_numLockMask = 0;
    uint16_t m_altMask = XCB_MOD_MASK_1;
    uint8_t m_xkbFirstEvent = 0;
    std::map<int, Grab> m_grabs;
    // Auto-repeat: keys held down since their press, and when each key was last released.
    std::map<xcb_keycode_t, xcb_timestamp_t> m_lastPress;
    std::set<xcb_keycode_t> m_down;
    std::map<xcb_keycode_t, xcb_timestamp_t> m_lastRelease;
};
