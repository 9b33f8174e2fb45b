/*
 * Writes the reports' .xlsx files through XlsxWriter from ReportTable's cells: the heading is
 * given to the writer, the rows are added after it, and finish is called last. The ratings file
 * passes each rating to the writer as eachRating reads it, and counts the ratings written.
 */
#include "reports/ReportXlsx.h"

#include "reports/ReportTable.h"

void ReportXlsx::report(const Report& report, const std::string& path)
{
    XlsxWriter xlsx(path, "报表", ReportTable::reportHeadings(report));
    for (const TableRow& row : ReportTable::reportRows(report))
        xlsx.row(row);
    xlsx.finish();
}

int64_t ReportXlsx::ratings(Reports& reports, const ReportQuery& query, const std::string& path, int64_t rowsPerSheet)
{
    int64_t rows = 0;
    XlsxWriter xlsx(path, "评价明细", ReportTable::ratingHeadings(), rowsPerSheet);
    const ReportNames names(reports.store());
    reports.eachRating(query, [&](const StoredRating& r) {
        xlsx.row(ReportTable::ratingRow(r, reports.calendar(), names));
        ++rows;
    });
    xlsx.finish();
    return rows;
}
