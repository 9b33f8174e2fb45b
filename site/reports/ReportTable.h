#pragma once

#include "common/LocalCalendar.h"
#include "common/TableCell.h"
#include "reports/ReportNames.h"
#include "reports/Reports.h"

#include <vector>

// The exported tables' columns, once for every file format (CSV, .xlsx): a report's rows with its
// total, and the single ratings with the names beside their codes.
class ReportTable
{
public:
    static TableRow reportHeadings(const Report& report);
    // The report's rows, then its total.
    static std::vector<TableRow> reportRows(const Report& report);

    static TableRow ratingHeadings();
    // Times in the calendar's zone, the level named by its rating's scale.
    static TableRow ratingRow(const StoredRating& rating, const LocalCalendar& calendar, const ReportNames& names);
};
