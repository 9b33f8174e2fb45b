// The INI reader on arbitrary file bytes: reading never fails, and what one save writes reads
// back with the same sections, keys and values.
#include "shell/IniFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

QString scratchPath()
{
    static const QString path = [] {
        // tmpfs when there is one: every save ends with an fsync.
        char dir[] = "/dev/shm/vantrel-fuzz-ini-XXXXXX";
        char fallback[] = "/tmp/vantrel-fuzz-ini-XXXXXX";
        const char* made = mkdtemp(dir);
        if (!made)
            made = mkdtemp(fallback);
        if (!made)
            std::abort();
        return QString::fromLocal8Bit(made) + QStringLiteral("/Config.ini");
    }();
    return path;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

// Blanks as the private-profile rules see them: the characters 1 to 32.
QString trimBlanks(const QString& text)
{
    qsizetype b = 0, e = text.size();
    while (b < e && text[b].unicode() >= 1 && text[b].unicode() <= 32)
        ++b;
    while (e > b && text[e - 1].unicode() >= 1 && text[e - 1].unicode() <= 32)
        --e;
    return text.mid(b, e - b);
}

struct Entry
{
    QString section;
    QString key;
};

// The sections and keys as the file names them, read back the way the private-profile rules do.
std::vector<Entry> entriesOf(const QByteArray& serialized)
{
    std::vector<Entry> entries;
    QString section;
    for (QByteArray row : serialized.split('\n')) {
        if (row.endsWith('\r'))
            row.chop(1);
        const QString line = trimBlanks(QString::fromUtf8(row));
        if (line.startsWith(u'[')) {
            const qsizetype close = line.indexOf(u']');
            section = trimBlanks(line.mid(1, close < 0 ? -1 : close - 1));
        } else if (const qsizetype eq = line.indexOf(u'='); eq > 0 && !line.startsWith(u';')) {
            entries.push_back({section, trimBlanks(line.left(eq))});
        }
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = scratchPath();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    writeFile(path, bytes);

    IniFile first(path);
    const QByteArray once = first.serialize();
    // A leading U+FEFF after a stripped byte-order mark is itself read as a mark the next time.
    if (once.startsWith("\xEF\xBB\xBF"))
        return 0;
    writeFile(path, once);
    IniFile second(path);
    if (second.serialize() != once)
        std::abort();

    for (const Entry& e : entriesOf(once)) {
        const QString value = first.readString(e.section, e.key, QStringLiteral("\x01"));
        if (second.readString(e.section, e.key, QStringLiteral("\x01")) != value)
            std::abort();
        if (value.size() > 2047)
            std::abort();
        (void)first.readInteger(e.section, e.key, -7);
    }

    // A value written and saved reads back as one line, whatever it holds. Saving costs several
    // file operations, so only one input in four takes this path.
    if (size % 4 != 0)
        return 0;
    const QString probe = QString::fromUtf8(bytes.left(64));
    second.writeString(QStringLiteral("Sys"), QStringLiteral("ServerIP"), probe);
    if (!second.save())
        std::abort();
    IniFile third(path);
    QString expected = probe;
    expected.replace(u'\n', u' ').replace(u'\r', u' ');
    if (third.readString(QStringLiteral("Sys"), QStringLiteral("ServerIP"), QString()) != trimBlanks(expected))
        std::abort();
    return 0;
}
