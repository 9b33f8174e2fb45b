/*
 * Keeps the terminal's settings in TIniOpt and moves them to and from INI files through IniFile.
 * LoadFromFile and SaveToFile open an IniFile on the path and hand it to ReadFrom or WriteTo,
 * which use the same sections and keys and walk the same hotkey slot list. Each hotkey slot
 * reaches its field through one pointer-to-member lookup shared by both HotKey overloads.
 */
#include "IniOptUnit.h"

#include "IniFile.h"

#include <QDir>
#include <QFileInfo>
#include <stdexcept>
#include <string>

TIniOpt* IniOpt = nullptr;

namespace {
const QString kSystem = QStringLiteral("System");
const QString kServer = QStringLiteral("Server");
const QString kHotKey = QStringLiteral("HotKey");

// A slot value outside these four cases, such as one cast from an int, throws out_of_range.
qint32 TIniOpt::*hotKeyField(HotkeySlots::Number slot)
{
    switch (slot) {
    case HotkeySlots::Appraise:
        return &TIniOpt::AppraiseKey;
    case HotkeySlots::Welcome:
        return &TIniOpt::WelcomeKey;
    case HotkeySlots::Notice:
        return &TIniOpt::NoticeKey;
    case HotkeySlots::Pause:
        return &TIniOpt::PauseKey;
    }
    throw std::out_of_range("no hotkey slot " + std::to_string(int(slot)));
}

} // namespace

qint32& TIniOpt::HotKey(HotkeySlots::Number slot)
{
    return this->*hotKeyField(slot);
}

qint32 TIniOpt::HotKey(HotkeySlots::Number slot) const
{
    return this->*hotKeyField(slot);
}

void TIniOpt::LoadFromFile(const QString& path)
{
    // Without a file the fields keep what they had; the per-key defaults apply only to a file.
    if (!QFileInfo(path).isFile())
        return;
    const IniFile ini(path);
    // A file that exists but cannot be read gives an empty document, so every field then takes its
    // per-key default.
    ReadFrom(&ini);
}

bool TIniOpt::SaveToFile(const QString& path)
{
    // The existing file is read first, so its comments and unknown keys survive the save.
    IniFile ini(path);
    WriteTo(&ini);
    // A failed save leaves the old file as it was; the settings stay in memory for this run.
    return ini.save();
}

void TIniOpt::ReadFrom(const IniFile* ini)
{
    if (!ini)
        return;
    DevID = ini->readInteger(kSystem, QStringLiteral("DevID"), kDefaultDevID);
    ServerIP = ini->readString(kServer, QStringLiteral("IP"), kDefaultServerIP);
    ServerPort = ini->readInteger(kServer, QStringLiteral("Port"), kDefaultServerPort);
    for (const HotkeySlots::Slot& slot : HotkeySlots::kAll)
        HotKey(slot.number) = ini->readInteger(kHotKey, slot.iniKey, 0);
}

void TIniOpt::WriteTo(IniFile* ini) const
{
    if (!ini)
        return;
    ini->writeInteger(kSystem, QStringLiteral("DevID"), DevID);
    ini->writeString(kServer, QStringLiteral("IP"), ServerIP);
    ini->writeInteger(kServer, QStringLiteral("Port"), ServerPort);
    for (const HotkeySlots::Slot& slot : HotkeySlots::kAll)
        ini->writeInteger(kHotKey, slot.iniKey, HotKey(slot.number));
}

QString WorkingDirFile(const QString& fileName)
{
    // Read at each call, so a change of working directory between calls changes the path.
    return QDir::currentPath() + QLatin1Char('/') + fileName;
}
