/*
 * Builds CSV text in memory, one row per call, after a leading byte order mark. Each cell is
 * guarded against formula reading first and quoted only when it needs to be.
 */
#include "common/CsvWriter.h"

CsvWriter::CsvWriter() : m_text("\xEF\xBB\xBF") {}

std::string CsvWriter::cell(const std::string& value)
{
    std::string text = value;
    if (!text.empty() &&
        (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r'))
        text.insert(0, 1, '\'');
    // Quoting happens only when a quote, comma, CR or LF is inside, and each quote is doubled: a"b
    // becomes "a""b". A leading CR gets both the apostrophe and the quotes.
    if (text.find_first_of("\",\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

void CsvWriter::row(const std::vector<std::string>& cells)
{
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            m_text += ',';
        m_text += cell(cells[i]);
    }
    m_text += "\r\n";
}
