#pragma once

#include <QString>
#include <QStringList>
#include <memory>

// An INI file with the rules of the Windows private-profile functions: sections and keys match
// without regard to case, the first of duplicate keys wins, lines the program does not know
// (comments, unknown sections and keys) survive a save. LF and CRLF both read. A line that is
// not valid UTF-8 is read as GBK. A NUL ends a value. Saving writes a temporary file in the same
// directory and renames it over the old one, so the old file is intact until the new one is
// complete, and syncs the folder.
class IniFile
{
public:
    // Reads path if it exists; a missing or unreadable file gives an empty document.
    explicit IniFile(QString path);
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    const QString& path() const { return m_path; }

    bool hasKey(const QString& section, const QString& key) const;
    // Value after "=" with surrounding blanks removed, at most 2047 characters; def when missing.
    QString readString(const QString& section, const QString& key, const QString& def) const;
    // Hex after "0x"/"0X" (when longer than two characters) or "$", decimal otherwise;
    // def when the key is missing or its text is not a valid integer in that form. Hex up to
    // 0xFFFFFFFF wraps to the signed 32-bit value (0xFFFFFFFF is -1), as GetPrivateProfileInt and
    // StrToIntDef do; decimal text outside the signed 32-bit range gives def.
    qint32 readInteger(const QString& section, const QString& key, qint32 def) const;

    void writeString(const QString& section, const QString& key, const QString& value);
    void writeInteger(const QString& section, const QString& key, qint32 value);

    // Writes the document to disk atomically. Returns false on failure (the old file untouched),
    // and always for a file that existed but could not be read, whose content was never seen.
    // A line break inside a written value is stored as a blank: a value is one line of the file.
    bool save();

    // The whole document as it would be written.
    QByteArray serialize() const;

private:
    struct Data;
    QString m_path;
    std::unique_ptr<Data> m_data;
};
