/*
 * Grabs system-wide key combinations through a backend picked from the running application's
 * window system, and keeps a per-id record of each registered combination and whether it is
 * currently grabbed. registerHotkey refuses empty keys and duplicate combinations before asking
 * the backend. suspend and resume release and retake every grab under a nesting count. suspendAll
 * and resumeAll reach every live instance through a static list that each constructor joins and
 * each destructor leaves. Backend activations are queued back onto the object and emitted as
 * activated only if the id is still registered and not suspended.
 */
#include "GlobalHotkeys.h"

#include "NullHotkeyBackend.h"
#include "X11HotkeyBackend.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <algorithm>
#include <vector>

namespace {
std::vector<GlobalHotkeys*>& instances()
{
    // Lists the live instances without owning them; it is created on first use.
    static std::vector<GlobalHotkeys*> list;
    return list;
}
} // namespace

GlobalHotkeys::GlobalHotkeys(QObject* parent) : GlobalHotkeys(createBackend(), parent) {}

// A missing backend is replaced by NullHotkeyBackend, so m_backend is never null.
GlobalHotkeys::GlobalHotkeys(std::unique_ptr<HotkeyBackend> backend, QObject* parent)
    : QObject(parent), m_backend(backend ? std::move(backend) : std::make_unique<NullHotkeyBackend>())
{
    m_backend->setHandler([this](int id) { onBackendActivated(id); });
    instances().push_back(this);
}

GlobalHotkeys::~GlobalHotkeys()
{
    auto& list = instances();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // Releases every grab still taken before the backend is destroyed along with this object.
    unregisterAll();
}

std::unique_ptr<HotkeyBackend> GlobalHotkeys::createBackend()
{
    // qGuiApp is a blind cast; a plain QCoreApplication (or none) has no window system.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app) {
        if (auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>()) {
            if (xcb_connection_t* connection = x11->connection())
                return std::make_unique<X11HotkeyBackend>(connection);
        }
    }
    return std::make_unique<NullHotkeyBackend>();
}

bool GlobalHotkeys::registerHotkey(int id, quint16 value, HotkeyRefusal* why)
{
    const auto refuse = [why](HotkeyRefusal refusal) {
        if (why)
            *why = refusal;
        return false;
    };
    // Re-registering an id first drops its old entry. Without this, giving id 2 the same
    // combination it already had would be refused as SameKey with id 2 itself.
    unregisterHotkey(id);
    const HotkeyValue hotkey(value);
    if (hotkey.isNone())
        return refuse({HotkeyRefusal::NoKey});
    for (const auto& [otherId, other] : m_hotkeys) {
        // Only the key and the modifiers are compared. For example, if id 1 holds a combination
        // and id 3 asks for the same one, the request is refused as SameKey with otherId 1.
        if (other.value.vk() == hotkey.vk() && other.value.modifiers() == hotkey.modifiers())
            return refuse({HotkeyRefusal::SameKey, otherId});
    }

    if (!m_backend->grab(id, hotkey))
        return refuse(m_backend->lastRefusal());
    // While suspended the combination was only tried, so that the answer is still true.
    if (isSuspended())
        m_backend->ungrab(id);
    // While suspended the entry is stored with taken false, and resume grabs it.
    m_hotkeys[id] = Hotkey{hotkey, !isSuspended()};
    return true;
}

void GlobalHotkeys::unregisterHotkey(int id)
{
    auto it = m_hotkeys.find(id);
    if (it == m_hotkeys.end())
        return;
    if (it->second.taken)
        m_backend->ungrab(id);
    m_hotkeys.erase(it);
}

void GlobalHotkeys::unregisterAll()
{
    // Each unregisterHotkey erases the first entry, so the loop ends once the map is empty.
    while (!m_hotkeys.empty())
        unregisterHotkey(m_hotkeys.begin()->first);
}

void GlobalHotkeys::suspend()
{
    // Suspensions nest: only the first one releases the grabs. After two suspends and one resume,
    // the hotkeys stay released.
    if (m_suspendCount++ > 0)
        return;
    for (auto& [id, hotkey] : m_hotkeys) {
        if (hotkey.taken)
            m_backend->ungrab(id);
        hotkey.taken = false;
    }
}

void GlobalHotkeys::resume()
{
    // A resume without a matching suspend does nothing, and the count never goes below zero.
    if (m_suspendCount == 0 || --m_suspendCount > 0)
        return;
    // Another program may have taken a combination meanwhile; it is tried again next time.
    for (auto& [id, hotkey] : m_hotkeys)
        hotkey.taken = m_backend->grab(id, hotkey.value);
}

void GlobalHotkeys::suspendAll()
{
    for (GlobalHotkeys* hotkeys : instances())
        hotkeys->suspend();
}

void GlobalHotkeys::resumeAll()
{
    for (GlobalHotkeys* hotkeys : instances())
        hotkeys->resume();
}

void GlobalHotkeys::onBackendActivated(int id)
{
    // Runs inside the native event filter, outside QApplication::notify: post it instead.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            // Checked again when the queued call runs, because the id may have been unregistered
            // or the hotkeys suspended since the key was pressed.
            if (isRegistered(id) && !isSuspended())
                emit activated(id);
        },
        Qt::QueuedConnection);
}
