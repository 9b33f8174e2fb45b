#include "IniFile.h"
// placeholder
struct IniFile::Data {};
IniFile::IniFile(QString path) : m_path(std::move(path)), m_data(std::make_unique<Data>()) {}
IniFile::~IniFile() = default;
bool IniFile::hasKey(const QString&, const QString&) const { return false; }
QString IniFile::readString(const QString&, const QString&, const QString& def) const { return def; }
qint32 IniFile::readInteger(const QString&, const QString&, qint32 def) const { return def; }
void IniFile::writeString(const QString&, const QString&, const QString&) {}
void IniFile::writeInteger(const QString&, const QString&, qint32) {}
bool IniFile::save() { return false; }
QByteArray IniFile::serialize() const { return {}; }
