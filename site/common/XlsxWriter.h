#pragma once

#include "common/TableCell.h"

#include <cstdint>
#include <string>
#include <vector>

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

// An .xlsx file of one table for spreadsheets, written by libxlsxwriter in its constant-memory
// mode: each row goes to a temporary file as it comes, so that a million rows take no more memory
// than one. The heading row is bold and frozen; numbers are numbers, percentages numbers shown as
// such, days and times date cells. Rows beyond a sheet's limit go on to a further sheet, which
// repeats the headings ("明细", "明细 (2)", ...).
class XlsxWriter
{
public:
    // Excel's rows per sheet, the heading row included.
    static constexpr int64_t kSheetRows = 1'048'576;

    XlsxWriter(const std::string& path, std::string sheetName, TableRow headings, int64_t sheetRows = kSheetRows);
    ~XlsxWriter();
    XlsxWriter(const XlsxWriter&) = delete;
    XlsxWriter& operator=(const XlsxWriter&) = delete;

    void row(const TableRow& cells);
    // Writes the file out; throws std::runtime_error with libxlsxwriter's reason when it cannot.
    void finish();

    int sheets() const { return m_sheets; }

private:
    void startSheet();
    void check(int error, const char* what) const;

    lxw_workbook* m_workbook = nullptr;
    lxw_worksheet* m_sheet = nullptr;
    lxw_format* m_heading = nullptr;
    lxw_format* m_integer = nullptr;
    lxw_format* m_percent = nullptr;
    lxw_format* m_date = nullptr;
    lxw_format* m_time = nullptr;
    std::string m_path;
    std::string m_sheetName;
    TableRow m_headings;
    int64_t m_sheetRows;
    int64_t m_row = 0; // the next row of the sheet
    int m_sheets = 0;
    std::vector<double> m_widths;
};
