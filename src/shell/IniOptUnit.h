#pragma once

#include "common/HotkeySlots.h"

#include <QString>

class IniFile;

// The built-in communication server address used when Config.ini has no [Server] IP key.
inline const QString kDefaultServerIP = QStringLiteral("192.168.1.100");
inline constexpr qint32 kDefaultDevID = 65;
inline constexpr qint32 kDefaultServerPort = 60002;

// All configuration of the terminal; one instance, reached through the global IniOpt.
class TIniOpt
{
public:
    qint32 DevID = 0;
    QString ServerIP;
    qint32 ServerPort = 0;
    qint32 AppraiseKey = 0;
    qint32 WelcomeKey = 0;
    qint32 NoticeKey = 0;
    qint32 PauseKey = 0;

    // The setting of a hotkey slot: AppraiseKey, WelcomeKey, NoticeKey or PauseKey.
    qint32& HotKey(HotkeySlots::Number slot);
    qint32 HotKey(HotkeySlots::Number slot) const;

    // A missing file changes nothing: the fields keep their values.
    void LoadFromFile(const QString& path);
    // False when the file could not be written; the existing file is then left as it was.
    bool SaveToFile(const QString& path);
    void ReadFrom(const IniFile* ini);
    void WriteTo(IniFile* ini) const;
};

extern TIniOpt* IniOpt;

// The current working directory joined with the file name, built at the time of the call.
QString WorkingDirFile(const QString& fileName);
inline QString ConfigFilePath()
{
    return WorkingDirFile(QStringLiteral("Config.ini"));
}
