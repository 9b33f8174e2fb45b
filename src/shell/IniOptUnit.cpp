#include "IniOptUnit.h"

#include "IniFile.h"

#include <QDir>
#include <QFileInfo>

TIniOpt* IniOpt = nullptr;

namespace {
const QString kSystem = QStringLiteral("System");
const QString kServer = QStringLiteral("Server");
const QString kHotKey = QStringLiteral("HotKey");
} // namespace

void TIniOpt::LoadFromFile(const QString& path)
{
    // Without a file the fields keep what they had; the per-key defaults apply only to a file.
    if (!QFileInfo(path).isFile())
        return;
    const IniFile ini(path);
    ReadFrom(&ini);
}

bool TIniOpt::SaveToFile(const QString& path)
{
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
    AppraiseKey = ini->readInteger(kHotKey, QStringLiteral("Appraise"), 0);
    // "Welcom" is the key every existing Config.ini uses.
    WelcomeKey = ini->readInteger(kHotKey, QStringLiteral("Welcom"), 0);
    NoticeKey = ini->readInteger(kHotKey, QStringLiteral("Notice"), 0);
    PauseKey = ini->readInteger(kHotKey, QStringLiteral("Pause"), 0);
}

void TIniOpt::WriteTo(IniFile* ini) const
{
    if (!ini)
        return;
    ini->writeInteger(kSystem, QStringLiteral("DevID"), DevID);
    ini->writeString(kServer, QStringLiteral("IP"), ServerIP);
    ini->writeInteger(kServer, QStringLiteral("Port"), ServerPort);
    ini->writeInteger(kHotKey, QStringLiteral("Appraise"), AppraiseKey);
    ini->writeInteger(kHotKey, QStringLiteral("Welcom"), WelcomeKey);
    ini->writeInteger(kHotKey, QStringLiteral("Notice"), NoticeKey);
    ini->writeInteger(kHotKey, QStringLiteral("Pause"), PauseKey);
}

QString WorkingDirFile(const QString& fileName)
{
    return QDir::currentPath() + QLatin1Char('/') + fileName;
}
