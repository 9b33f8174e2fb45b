#pragma once

#include "common/XlsxWriter.h"
#include "reports/Reports.h"

#include <string>

// The .xlsx files of the reports, the same tables as their CSV files (ReportTable), written to a
// path in bounded memory.
class ReportXlsx
{
public:
    static void report(const Report& report, const std::string& path);
    // rowsPerSheet: a sheet's limit, the heading row included (a test's small one shows the rows
    // going on to a further sheet). The number of ratings written.
    static int64_t ratings(Reports& reports, const ReportQuery& query, const std::string& path,
                           int64_t rowsPerSheet = XlsxWriter::kSheetRows);

    static constexpr const char* kContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
};
