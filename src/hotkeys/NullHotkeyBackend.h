#pragma once

#include "HotkeyBackend.h"

// Where no supported window system is present (offscreen, Wayland): nothing can be taken, and
// the program runs on without global hotkeys.
class NullHotkeyBackend : public HotkeyBackend
{
public:
    bool grab(int, HotkeyValue) override { return false; }
    void ungrab(int) override {}
    HotkeyRefusal lastRefusal() const override { return {HotkeyRefusal::Unsupported}; }
};
