#pragma once

#include <QByteArray>

#include <optional>

// Bytes in, whole lines out: a message per line, read from a stream in whatever pieces it comes,
// with a bound on a line's length so that a peer cannot make the reader hold more.
class LineReader
{
public:
    explicit LineReader(qsizetype maxLineBytes) : m_maxLineBytes(maxLineBytes) {}

    void append(const QByteArray& bytes) { m_buffer.append(bytes); }
    // The first whole line, without its line end, and taken out of the buffer.
    std::optional<QByteArray> takeLine();
    // More than the bound has come without a line end: the stream is no longer read.
    bool overlong() const { return m_buffer.size() > m_maxLineBytes && !m_buffer.contains('\n'); }

private:
    qsizetype m_maxLineBytes;
    QByteArray m_buffer;
};

inline std::optional<QByteArray> LineReader::takeLine()
{
    const qsizetype end = m_buffer.indexOf('\n');
    if (end < 0)
        return std::nullopt;
    QByteArray line = m_buffer.left(end);
    m_buffer.remove(0, end + 1);
    return line;
}
