#include "X11HotkeyBackend.h"

#include "VirtualKeys.h"

#include <QCoreApplication>
#include <X11/keysym.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb_keysyms.h>

namespace {

// Only the eight key modifiers take part in a grab; the pointer buttons and the XKB group
// bits of an event's state do not.
constexpr uint16_t kKeyModifiers = 0xFF;

// Event numbers inside the XKEYBOARD extension's range.
constexpr uint8_t kXkbNewKeyboardNotify = 0;
constexpr uint8_t kXkbMapNotify = 1;

// A press this soon after the last press of a key still held is the server's auto-repeat.
constexpr xcb_timestamp_t kRepeatWindowMs = 1000;

uint16_t lowestBit(uint16_t mask)
{
    return mask & uint16_t(-mask);
}

template <typename T> bool contains(const std::vector<T>& list, const T& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

X11HotkeyBackend::X11HotkeyBackend(xcb_connection_t* connection) : m_connection(connection)
{
    // Qt opens the default screen of DISPLAY; its root is the first of the setup for the usual
    // one-screen display.
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem > 0)
        m_root = screens.data->root;

    // Qt reads the keyboard through XKB, so the server reports keymap changes to this
    // connection as XKB events rather than the core MappingNotify; watch both.
    static const char kXkb[] = "XKEYBOARD";
    xcb_query_extension_cookie_t cookie = xcb_query_extension(m_connection, std::strlen(kXkb), kXkb);
    if (xcb_query_extension_reply_t* reply = xcb_query_extension_reply(m_connection, cookie, nullptr)) {
        if (reply->present)
            m_xkbFirstEvent = reply->first_event;
        std::free(reply);
    }

    readKeyboard();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11HotkeyBackend::~X11HotkeyBackend()
{
    // Without the application its xcb connection is gone as well (an owner that outlived it);
    // the server drops the grabs of a closed connection by itself.
    QCoreApplication* app = QCoreApplication::instance();
    if (app) {
        app->removeNativeEventFilter(this);
        for (const auto& [id, grab] : m_grabs)
            ungrabKeys(grab.held);
    }
    if (m_symbols)
        xcb_key_symbols_free(m_symbols);
}

void X11HotkeyBackend::readKeyboard()
{
    if (m_symbols)
        xcb_key_symbols_free(m_symbols);
    m_symbols = xcb_key_symbols_alloc(m_connection);
    // NumLock sits on whichever modifier the keymap gives it (Mod2 only by custom), and so
    // does Alt; one modifier each, should a keymap put a key on several.
    m_numLockMask = lowestBit(modifierMaskOf({XK_Num_Lock}));
    m_altMask = lowestBit(modifierMaskOf({XK_Alt_L, XK_Alt_R}));
    if (m_altMask == 0)
        m_altMask = lowestBit(modifierMaskOf({XK_Meta_L, XK_Meta_R}));
    if (m_altMask == 0)
        m_altMask = XCB_MOD_MASK_1;
    // A lock that shares a modifier with Shift, Ctrl or Alt cannot be told apart from it.
    m_numLockMask &= ~uint16_t(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK | m_altMask);
}

std::vector<xcb_keycode_t> X11HotkeyBackend::keycodesOf(quint32 keysym) const
{
    std::vector<xcb_keycode_t> all;
    std::vector<xcb_keycode_t> base;
    if (!m_symbols || keysym == 0)
        return all;
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, keysym)) {
        for (xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL; ++code) {
            if (std::find(all.begin(), all.end(), *code) != all.end())
                continue;
            all.push_back(*code);
            if (xcb_key_symbols_get_keysym(m_symbols, *code, 0) == keysym)
                base.push_back(*code);
        }
        std::free(codes);
    }
    // "<" is also the shifted comma of a US keymap: a key whose own symbol it is comes first, so
    // that Ctrl+< does not also fire on Ctrl+comma. Keypad digits live only on a second level.
    return base.empty() ? all : base;
}

uint16_t X11HotkeyBackend::modifierMaskOf(std::initializer_list<quint32> keysyms) const
{
    uint16_t mask = 0;
    xcb_get_modifier_mapping_cookie_t cookie = xcb_get_modifier_mapping(m_connection);
    xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(m_connection, cookie, nullptr);
    if (!reply)
        return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int perModifier = reply->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[modifier * perModifier + i];
            if (code == 0)
                continue;
            for (int column = 0; column < 4; ++column) {
                const xcb_keysym_t sym = xcb_key_symbols_get_keysym(m_symbols, code, column);
                if (std::find(keysyms.begin(), keysyms.end(), sym) != keysyms.end())
                    mask |= uint16_t(1u << modifier);
            }
        }
    }
    std::free(reply);
    return mask;
}

uint16_t X11HotkeyBackend::xModifiers(HotkeyValue value) const
{
    uint16_t mods = 0;
    if (value.shift())
        mods |= XCB_MOD_MASK_SHIFT;
    if (value.ctrl())
        mods |= XCB_MOD_MASK_CONTROL;
    if (value.alt())
        mods |= m_altMask;
    return mods;
}

std::vector<uint16_t> X11HotkeyBackend::lockCombinations() const
{
    std::vector<uint16_t> combos{0, XCB_MOD_MASK_LOCK};
    if (m_numLockMask) {
        combos.push_back(m_numLockMask);
        combos.push_back(uint16_t(m_numLockMask | XCB_MOD_MASK_LOCK));
    }
    return combos;
}

std::vector<X11HotkeyBackend::Combination> X11HotkeyBackend::combinationsOf(const Grab& grab) const
{
    std::vector<Combination> combinations;
    for (xcb_keycode_t code : grab.keycodes) {
        for (uint16_t locks : lockCombinations())
            combinations.push_back({code, uint16_t(grab.modifiers | locks)});
    }
    return combinations;
}

bool X11HotkeyBackend::grabKeys(const std::vector<Combination>& combinations)
{
    std::vector<xcb_void_cookie_t> cookies;
    for (const Combination& combination : combinations) {
        cookies.push_back(xcb_grab_key_checked(m_connection, 1, m_root, combination.modifiers, combination.keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool ok = true;
    for (xcb_void_cookie_t cookie : cookies) {
        // BadAccess: another client holds this combination.
        if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
            ok = false;
            std::free(error);
        }
    }
    return ok;
}

void X11HotkeyBackend::ungrabKeys(const std::vector<Combination>& combinations)
{
    if (combinations.empty())
        return;
    // Ungrabbing touches only this client's own grabs, also for a combination it never had.
    for (const Combination& combination : combinations) {
        xcb_ungrab_key(m_connection, combination.keycode, m_root, combination.modifiers);
        m_down.erase(combination.keycode);
    }
    xcb_flush(m_connection);
}

bool X11HotkeyBackend::grab(int id, HotkeyValue value)
{
    ungrab(id);
    const auto refuse = [this](HotkeyRefusal::Cause cause, int otherId = 0) {
        m_lastRefusal = {cause, otherId};
        return false;
    };
    if (m_root == XCB_NONE)
        return refuse(HotkeyRefusal::Unsupported);
    if (value.isNone())
        return refuse(HotkeyRefusal::NoKey);
    Grab grab;
    grab.value = value;
    grab.modifiers = xModifiers(value);
    grab.keycodes = keycodesOf(VirtualKeys::keysym(value.vk()));
    if (grab.keycodes.empty())
        return refuse(HotkeyRefusal::NoSuchKey);
    // Two keys of the table can share a keycode (levels of one key); one press, one hotkey.
    for (const auto& [otherId, other] : m_grabs) {
        if (other.modifiers != grab.modifiers)
            continue;
        for (xcb_keycode_t code : grab.keycodes) {
            if (std::find(other.keycodes.begin(), other.keycodes.end(), code) != other.keycodes.end())
                return refuse(HotkeyRefusal::SameKey, otherId);
        }
    }
    const std::vector<Combination> wanted = combinationsOf(grab);
    if (!grabKeys(wanted)) {
        ungrabKeys(wanted);
        return refuse(HotkeyRefusal::Taken);
    }
    grab.held = wanted;
    m_grabs[id] = grab;
    return true;
}

void X11HotkeyBackend::ungrab(int id)
{
    auto it = m_grabs.find(id);
    if (it == m_grabs.end())
        return;
    ungrabKeys(it->second.held);
    m_grabs.erase(it);
}

void X11HotkeyBackend::renewAll()
{
    // The server announces a new keyboard also whenever key events start to come from another
    // device (a second keyboard, XTEST), mostly with the very same keymap and right between the
    // modifier and the key of a combination being pressed. So the old grabs stay in force until
    // the new ones are: a press never falls into a moment when the combination is nobody's.
    // Grabbing what this client holds already replaces that grab in one request.
    std::vector<Combination> before;
    for (const auto& [id, grab] : m_grabs)
        before.insert(before.end(), grab.held.begin(), grab.held.end());

    readKeyboard();
    std::vector<Combination> tried;
    bool changed = false;
    for (auto& [id, grab] : m_grabs) {
        grab.modifiers = xModifiers(grab.value);
        grab.keycodes = keycodesOf(VirtualKeys::keysym(grab.value.vk()));
        const std::vector<Combination> wanted = combinationsOf(grab);
        if (wanted == grab.held)
            continue;
        changed = true;
        tried.insert(tried.end(), wanted.begin(), wanted.end());
        grab.held = grabKeys(wanted) ? wanted : std::vector<Combination>{};
    }
    if (!changed)
        return;

    // Only now give back what no hotkey holds any more: the old keycodes and lock modifiers,
    // and what was had of a combination that could not be had whole.
    std::vector<Combination> now;
    for (const auto& [id, grab] : m_grabs)
        now.insert(now.end(), grab.held.begin(), grab.held.end());
    std::vector<Combination> stale;
    for (const std::vector<Combination>* list : {&before, &tried}) {
        for (const Combination& combination : *list) {
            if (!contains(now, combination) && !contains(stale, combination))
                stale.push_back(combination);
        }
    }
    ungrabKeys(stale);
    m_down.clear();
    m_lastPress.clear();
    m_lastRelease.clear();
}

void X11HotkeyBackend::onKeyPress(const xcb_key_press_event_t* event)
{
    // The server reports the press that activates a grab on the grab's window, the root. The
    // same keys on one of this application's own windows are typed into it (a popup of its own
    // holds the keyboard) and are no hotkey.
    if (event->event != m_root)
        return;
    const uint16_t state = event->state & kKeyModifiers & ~uint16_t(XCB_MOD_MASK_LOCK | m_numLockMask);
    const xcb_keycode_t code = event->detail;

    // A repeat comes either as a release and a press with the same time, or (detectable
    // auto-repeat, which Qt asks for) as further presses without a release.
    const auto released = m_lastRelease.find(code);
    const bool releasedJustNow = released != m_lastRelease.end() && released->second == event->time;
    const auto pressed = m_lastPress.find(code);
    const bool heldDown =
        m_down.count(code) && pressed != m_lastPress.end() && event->time - pressed->second < kRepeatWindowMs;
    m_lastPress[code] = event->time;
    m_down.insert(code);
    if (releasedJustNow || heldDown)
        return;

    for (const auto& [id, grab] : m_grabs) {
        if (!grab.held.empty() && grab.modifiers == state && contains(grab.keycodes, code)) {
            activate(id);
            return;
        }
    }
}

void X11HotkeyBackend::onKeyRelease(const xcb_key_release_event_t* event)
{
    // The grabs keep owner_events, so the release of a grabbed key comes on this application's
    // own window whenever that has the focus; missing it would take the next press within the
    // repeat window for auto-repeat.
    m_down.erase(event->detail);
    m_lastRelease[event->detail] = event->time;
}

bool X11HotkeyBackend::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & ~0x80;
    switch (type) {
    case XCB_KEY_PRESS:
        onKeyPress(reinterpret_cast<const xcb_key_press_event_t*>(event));
        return false;
    case XCB_KEY_RELEASE:
        onKeyRelease(reinterpret_cast<const xcb_key_release_event_t*>(event));
        return false;
    case XCB_MAPPING_NOTIFY: {
        const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
        if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER)
            renewAll();
        return false;
    }
    default:
        if (m_xkbFirstEvent != 0 && type == m_xkbFirstEvent) {
            // All XKB events share one event number; the second byte says which one it is.
            const uint8_t xkbType = reinterpret_cast<const uint8_t*>(event)[1];
            if (xkbType == kXkbNewKeyboardNotify || xkbType == kXkbMapNotify)
                renewAll();
        }
        return false;
    }
}
