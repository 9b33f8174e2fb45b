/*
 * Writes the reports' CSV text: a heading row, then the rows that ReportTable gives, so the
 * columns match those of the .xlsx files. The ratings file is written row by row as
 * Reports::eachRating hands over each rating. The names are read once, before that walk.
 */
#include "reports/ReportCsv.h"

#include "common/CsvWriter.h"
#include "reports/ReportTable.h"

namespace {

void addRow(CsvWriter& csv, const TableRow& cells)
{
    std::vector<std::string> texts;
    texts.reserve(cells.size());
    for (const TableCell& cell : cells)
        texts.push_back(cell.text);
    csv.row(texts);
}

} // namespace

std::string ReportCsv::report(const Report& report)
{
    CsvWriter csv;
    addRow(csv, ReportTable::reportHeadings(report));
    for (const TableRow& row : ReportTable::reportRows(report))
        addRow(csv, row);
    return csv.text();
}

std::string ReportCsv::ratings(Reports& reports, const ReportQuery& query)
{
    CsvWriter csv;
    addRow(csv, ReportTable::ratingHeadings());
    const ReportNames names(reports.store());
    reports.eachRating(
        query, [&](const StoredRating& r) { addRow(csv, ReportTable::ratingRow(r, reports.calendar(), names)); });
    return csv.text();
}
