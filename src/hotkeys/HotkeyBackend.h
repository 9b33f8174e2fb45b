#pragma once

#include "HotkeyValue.h"

#include <functional>
#include <utility>

// Why a combination could not be had, so that the operator can be told the actual cause.
struct HotkeyRefusal
{
    enum Cause
    {
        NoKey,      // the value holds modifiers at most
        SameKey,    // another hotkey here has the same combination (otherId), or one on the same key
        NoSuchKey,  // this keyboard has no key for it
        Taken,      // another program holds it
        Unsupported // no window system that offers global hotkeys
    };
    Cause cause = Taken;
    int otherId = 0; // SameKey: the id that has it
};

// The window system's side of global hotkeys; GlobalHotkeys keeps the registrations and talks
// to exactly one backend, so another window system only needs a backend of its own.
class HotkeyBackend
{
public:
    using Handler = std::function<void(int id)>;

    virtual ~HotkeyBackend() = default;

    // Takes the combination system-wide under id; false when it cannot be had (held by another
    // program, no such key on this keyboard, or no window system to ask).
    virtual bool grab(int id, HotkeyValue value) = 0;
    virtual void ungrab(int id) = 0;
    // Why the last grab() that returned false did so.
    virtual HotkeyRefusal lastRefusal() const { return {}; }

    // Called with the id whenever a taken combination is pressed (not for auto-repeat).
    void setHandler(Handler handler) { m_handler = std::move(handler); }

protected:
    void activate(int id)
    {
        if (m_handler)
            m_handler(id);
    }

private:
    Handler m_handler;
};
