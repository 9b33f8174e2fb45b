#include "IniFile.h"

#include "common/GbkText.h"
#include "common/IntegerText.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <limits>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The private-profile functions hand out at most a 2048-character buffer, terminator included.
constexpr qsizetype kMaxStringLength = 2047;

bool isBlank(QChar c)
{
    return c.unicode() >= 1 && c.unicode() <= 32;
}

QString trimBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A value is one line of the file: a line break inside it would start a new key or section.
QString singleLine(const QString& value)
{
    QString result = value;
    for (QChar& c : result) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    }
    return result;
}

} // namespace

struct IniFile::Data
{
    enum class Kind
    {
        Other,
        Section,
        Key
    };
    struct Line
    {
        Kind kind = Kind::Other;
        QString text; // the line as read or written, without its line break
        QString name; // section name or key name, trimmed
    };

    std::vector<Line> lines;
    bool crlf = false;
    // The file exists but could not be read: saving would replace content never seen.
    bool unreadable = false;

    static Line parse(const QString& text)
    {
        Line line;
        line.text = text;
        const QString trimmed = trimBlanks(text);
        if (trimmed.startsWith(QLatin1Char('['))) {
            qsizetype close = trimmed.indexOf(QLatin1Char(']'));
            if (close < 0)
                close = trimmed.size();
            line.kind = Kind::Section;
            line.name = trimBlanks(QStringView(trimmed).mid(1, close - 1));
        } else if (!trimmed.startsWith(QLatin1Char(';'))) {
            const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
            if (eq > 0) {
                line.kind = Kind::Key;
                line.name = trimBlanks(QStringView(trimmed).left(eq));
                if (line.name.isEmpty())
                    line.kind = Kind::Other;
            }
        }
        return line;
    }

    static QString valueOf(const Line& line)
    {
        const qsizetype eq = line.text.indexOf(QLatin1Char('='));
        QStringView value = QStringView(line.text).mid(eq + 1);
        // A NUL ends the value, as it ends the string the private-profile functions hand out:
        // what follows it is never passed on.
        const qsizetype nul = value.indexOf(QChar(u'\0'));
        if (nul >= 0)
            value = value.left(nul);
        return trimBlanks(value);
    }

    // Index of the first section header of that name: later sections of the same name are
    // invisible, as they are to the private-profile functions.
    std::optional<size_t> findSection(const QString& section) const
    {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].kind == Kind::Section && sameName(lines[i].name, section))
                return i;
        }
        return std::nullopt;
    }

    // One past the last line that belongs to the section starting at header.
    size_t sectionEnd(size_t header) const
    {
        size_t i = header + 1;
        while (i < lines.size() && lines[i].kind != Kind::Section)
            ++i;
        return i;
    }

    std::optional<size_t> findKey(const QString& section, const QString& key) const
    {
        const auto header = findSection(section);
        if (!header)
            return std::nullopt;
        const size_t end = sectionEnd(*header);
        for (size_t i = *header + 1; i < end; ++i) {
            if (lines[i].kind == Kind::Key && sameName(lines[i].name, key))
                return i;
        }
        return std::nullopt;
    }
};

IniFile::IniFile(QString path) : m_path(std::move(path)), m_data(std::make_unique<Data>())
{
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        m_data->unreadable = true;
        return;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        m_data->unreadable = true;
        return;
    }
    m_data->crlf = bytes.contains("\r\n");
    // Line by line: a file that a Windows installation wrote in GBK and a later version added
    // UTF-8 lines to is read right in both parts, and the next save writes it all in UTF-8.
    QString text = GbkText::decodeFileLines(bytes);
    if (text.isEmpty())
        return;
    QStringList rows = text.split(QLatin1Char('\n'));
    // A final line break ends the last line rather than starting an empty one.
    if (rows.back().isEmpty())
        rows.removeLast();
    m_data->lines.reserve(size_t(rows.size()));
    for (QString& row : rows) {
        // Every CR before the line break belongs to the break: one kept in the text would be
        // written back as a CRLF break, and the next read would take the whole file for CRLF.
        while (row.endsWith(QLatin1Char('\r')))
            row.chop(1);
        m_data->lines.push_back(Data::parse(row));
    }
}

IniFile::~IniFile() = default;

bool IniFile::hasKey(const QString& section, const QString& key) const
{
    return m_data->findKey(section, key).has_value();
}

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const
{
    const auto index = m_data->findKey(section, key);
    if (!index)
        return def;
    QString value = Data::valueOf(m_data->lines[*index]);
    if (value.size() > kMaxStringLength) {
        qsizetype cut = kMaxStringLength;
        // Never leave half of a surrogate pair at the end.
        if (value.at(cut - 1).isHighSurrogate())
            --cut;
        value.truncate(cut);
    }
    return value;
}

qint32 IniFile::readInteger(const QString& section, const QString& key, qint32 def) const
{
    return IntegerText::fromProfileText(readString(section, key, QString())).value_or(def);
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value)
{
    auto& lines = m_data->lines;
    const QString cleanValue = singleLine(value);
    if (const auto index = m_data->findKey(section, key)) {
        // Keep the key as the file spells it, and its place.
        Data::Line& line = lines[*index];
        line.text = line.name + QLatin1Char('=') + cleanValue;
        return;
    }
    Data::Line keyLine;
    keyLine.kind = Data::Kind::Key;
    keyLine.name = key;
    keyLine.text = key + QLatin1Char('=') + cleanValue;

    if (const auto header = m_data->findSection(section)) {
        // After the last key of the section, so comments and blank lines that lead into the next
        // section stay where they are.
        size_t insertAt = *header + 1;
        const size_t end = m_data->sectionEnd(*header);
        for (size_t i = *header + 1; i < end; ++i) {
            if (lines[i].kind == Data::Kind::Key)
                insertAt = i + 1;
        }
        lines.insert(lines.begin() + qptrdiff(insertAt), std::move(keyLine));
        return;
    }
    Data::Line sectionLine;
    sectionLine.kind = Data::Kind::Section;
    sectionLine.name = section;
    sectionLine.text = QLatin1Char('[') + section + QLatin1Char(']');
    lines.push_back(std::move(sectionLine));
    lines.push_back(std::move(keyLine));
}

void IniFile::writeInteger(const QString& section, const QString& key, qint32 value)
{
    writeString(section, key, QString::number(value));
}

QByteArray IniFile::serialize() const
{
    const QString eol = m_data->crlf ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QString text;
    for (const auto& line : m_data->lines) {
        text += line.text;
        text += eol;
    }
    return text.toUtf8();
}

bool IniFile::save()
{
    if (m_data->unreadable)
        return false;
    // QSaveFile writes a new file beside the old one and renames it into place on commit(); on
    // any failure the old file is left as it was. It keeps the old file's mode. Unbuffered: with
    // a write buffer, commit() ignores a failed final flush and renames a truncated file into
    // place (Qt 6.4), so every write must be checked here instead.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray bytes = serialize();
    // The data must be on the disk before the rename makes it the file, or a power cut could
    // leave an empty file under the old name.
    if (file.write(bytes) != bytes.size() || ::fsync(file.handle()) != 0) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    if (!file.commit())
        return false;
    // The rename itself is on the disk only once the folder is: without this, a power cut just
    // after the save can bring the old file back, or none.
    const QByteArray folder = QFile::encodeName(QFileInfo(m_path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}
