#include "IniOptUnit.h"
#include "IniFile.h"
#include <QDir>
// placeholder
TIniOpt* IniOpt = nullptr;
void TIniOpt::LoadFromFile(const QString&) {}
void TIniOpt::SaveToFile(const QString&) {}
void TIniOpt::ReadFrom(const IniFile*) {}
void TIniOpt::WriteTo(IniFile*) const {}
QString WorkingDirFile(const QString& fileName) { return QDir::currentPath() + QLatin1Char('/') + fileName; }
