/*
 * Writes one table to an .xlsx file through libxlsxwriter. The constructor opens the workbook,
 * makes the five formats, takes column widths from the headings and starts the first sheet. Then
 * row() writes each cell by its kind and starts a further sheet with the headings again when one
 * is full. Last, finish() closes the workbook, which writes the file. Every library error becomes
 * a std::runtime_error naming the file.
 */
#include "common/XlsxWriter.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

// "2026-12-16" or "2026-12-16 09:00:05" as a spreadsheet's date; false for any other text.
bool parseDateTime(const std::string& text, lxw_datetime& out)
{
    int fields = 0;
    out = {};
    // Only these two exact lengths are tried. A 19-character match counts as 3 so that both forms
    // pass the same test below.
    if (text.size() == 10)
        fields = std::sscanf(text.c_str(), "%4d-%2d-%2d", &out.year, &out.month, &out.day);
    else if (text.size() == 19) {
        // lxw_datetime keeps its seconds as a double, which %d cannot fill.
        int second = 0;
        fields = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &out.year, &out.month, &out.day, &out.hour,
                             &out.min, &second) == 6
                     ? 3
                     : 0;
        out.sec = second;
    }
    // Spreadsheet dates begin in 1900. An earlier year, like any text that does not match, is
    // written as plain text.
    return fields == 3 && out.year >= 1900;
}

// A column's width in the spreadsheet's characters: a Chinese character takes two.
double widthOf(const TableCell& heading)
{
    double width = 0;
    // Counts characters, not bytes: continuation bytes (10xxxxxx) are skipped, an ASCII byte
    // counts 1 and any other lead byte counts 2. For example, "日期" is 6 bytes and width 4, plus a
    // margin of 2 gives 6, which a Date column's least of 12 then raises.
    for (const unsigned char c : heading.text)
        if ((c & 0xC0) != 0x80)
            width += c < 0x80 ? 1 : 2;
    const double least = heading.kind == TableCell::Kind::Time ? 20 : heading.kind == TableCell::Kind::Date ? 12 : 9;
    return std::max(least, width + 2);
}

} // namespace

XlsxWriter::XlsxWriter(const std::string& path, std::string sheetName, TableRow headings, int64_t sheetRows)
    : m_path(path), m_sheetName(std::move(sheetName)), m_headings(std::move(headings)),
      m_sheetRows(std::max<int64_t>(2, std::min(sheetRows, kSheetRows)))
{
    lxw_workbook_options options = {};
    // In this mode rows must come in order and cannot be revisited, which row() keeps.
    options.constant_memory = LXW_TRUE;
    // A file beyond 4 GiB needs ZIP64; every spreadsheet of this decade reads it.
    options.use_zip64 = LXW_TRUE;
    m_workbook = workbook_new_opt(m_path.c_str(), &options);
    if (!m_workbook)
        throw std::runtime_error("cannot start the spreadsheet " + m_path);
    m_heading = workbook_add_format(m_workbook);
    format_set_bold(m_heading);
    format_set_bg_color(m_heading, 0xE8EDF4);
    m_integer = workbook_add_format(m_workbook);
    format_set_num_format(m_integer, "0");
    m_percent = workbook_add_format(m_workbook);
    format_set_num_format(m_percent, "0.00%");
    m_date = workbook_add_format(m_workbook);
    format_set_num_format(m_date, "yyyy-mm-dd");
    m_time = workbook_add_format(m_workbook);
    format_set_num_format(m_time, "yyyy-mm-dd hh:mm:ss");
    // The widths are computed once and reused by every sheet.
    for (const TableCell& heading : m_headings)
        m_widths.push_back(widthOf(heading));
    startSheet();
}

XlsxWriter::~XlsxWriter()
{
    // Unfinished: nothing is written, the temporary files go.
    if (m_workbook)
        lxw_workbook_free(m_workbook);
}

void XlsxWriter::check(int error, const char* what) const
{
    if (error != LXW_NO_ERROR)
        throw std::runtime_error(std::string("cannot write ") + what + " of the spreadsheet " + m_path + ": " +
                                 lxw_strerror(lxw_error(error)));
}

void XlsxWriter::startSheet()
{
    ++m_sheets;
    // For example, the third sheet of "明细" is named "明细 (3)".
    const std::string name = m_sheets == 1 ? m_sheetName : m_sheetName + " (" + std::to_string(m_sheets) + ")";
    m_sheet = workbook_add_worksheet(m_workbook, name.c_str());
    if (!m_sheet)
        throw std::runtime_error("cannot add the sheet " + name + " to the spreadsheet " + m_path);
    for (size_t column = 0; column < m_headings.size(); ++column)
        check(worksheet_set_column(m_sheet, lxw_col_t(column), lxw_col_t(column), m_widths[column], nullptr),
              "a column's width");
    worksheet_freeze_panes(m_sheet, 1, 0);
    for (size_t column = 0; column < m_headings.size(); ++column)
        check(worksheet_write_string(m_sheet, 0, lxw_col_t(column), m_headings[column].text.c_str(), m_heading),
              "the headings");
    // Data rows start under the heading row.
    m_row = 1;
}

void XlsxWriter::row(const TableRow& cells)
{
    // A full sheet holds its heading and m_sheetRows - 1 data rows. With 1,048,576 rows, the last
    // data row has index 1,048,575, Excel's final row.
    if (m_row == m_sheetRows)
        startSheet();
    const auto at = lxw_row_t(m_row++);
    for (size_t i = 0; i < cells.size(); ++i) {
        const TableCell& cell = cells[i];
        const auto column = lxw_col_t(i);
        lxw_datetime when;
        int error = LXW_NO_ERROR;
        if (cell.text.empty())
            continue; // a blank stays blank, not an empty text
        switch (cell.kind) {
        case TableCell::Kind::Integer:
            error = worksheet_write_number(m_sheet, at, column, cell.number, m_integer);
            break;
        case TableCell::Kind::Percent:
            error = worksheet_write_number(m_sheet, at, column, cell.number, m_percent);
            break;
        case TableCell::Kind::Date:
        case TableCell::Kind::Time:
            // Text that does not parse as a date falls through and is written as plain text rather
            // than failing the export.
            if (parseDateTime(cell.text, when)) {
                error = worksheet_write_datetime(m_sheet, at, column, &when,
                                                 cell.kind == TableCell::Kind::Date ? m_date : m_time);
                break;
            }
            [[fallthrough]];
        case TableCell::Kind::Text:
            error = worksheet_write_string(m_sheet, at, column, cell.text.c_str(), nullptr);
            break;
        }
        check(error, "a cell");
    }
}

void XlsxWriter::finish()
{
    // The member is cleared before closing, because workbook_close frees the workbook. The
    // destructor therefore does not free it again, even when check() throws.
    lxw_workbook* workbook = m_workbook;
    m_workbook = nullptr;
    check(workbook_close(workbook), "the file");
}
