#pragma once

#include <string>
#include <vector>

// CSV for spreadsheets: UTF-8 with a byte order mark (so that Excel reads the Chinese as
// such), RFC 4180 quoting and CRLF line ends. A cell that a spreadsheet would take for a
// formula (beginning with = + - @, a tab or a CR) gets a leading apostrophe, so that a name
// typed by anyone never runs as one.
class CsvWriter
{
public:
    CsvWriter();

    void row(const std::vector<std::string>& cells);
    const std::string& text() const { return m_text; }

    static std::string cell(const std::string& value);

private:
    std::string m_text;
};
