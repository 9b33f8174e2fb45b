#pragma once

#include "GlobalHotkeys.h"
#include "common/HotkeySlots.h"

#include <QString>
#include <array>
#include <memory>
#include <optional>

class TIniOpt;

// The hotkeys of the panel's four actions, one per slot (HotkeySlots): registered from their
// settings after a login and given back when a close is allowed. Each slot holds the id its
// hotkey is registered under, or -1 for none.
class ActionHotkeys
{
public:
    // A real GlobalHotkeys (X11 where available) when hotkeys is empty.
    explicit ActionHotkeys(std::unique_ptr<GlobalHotkeys> hotkeys = {});

    // Where the pressed hotkeys arrive, by id.
    GlobalHotkeys& global() { return *m_hotkeys; }

    // The slots hold 0 until the panel's creation step sets them to -1 here.
    void ClearHotKeyIds() { m_hotKeyIds.fill(-1); }
    qint32 HotKeyId(int slot) const { return m_hotKeyIds.at(slot - 1); }

    // Registers, in slot order, every slot whose setting is greater than 0. Returns what the
    // operator is told about the keys that could not be had, one line per cause; empty when every
    // key was had.
    QString RegisterHotKeys(const TIniOpt& settings);
    // Nothing when the key was had, and the slot then holds its id; else why not, and the slot
    // keeps what it held.
    std::optional<HotkeyRefusal> RegisterOneHotKey(HotkeySlots::Number slot, qint32 value);
    void UnregisterHotKeys();

private:
    std::unique_ptr<GlobalHotkeys> m_hotkeys;
    std::array<qint32, HotkeySlots::kCount> m_hotKeyIds{};
};
