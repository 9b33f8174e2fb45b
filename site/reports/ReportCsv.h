#pragma once

#include "reports/Reports.h"

#include <string>

// The CSV files of the reports: a report's rows with its total, and the raw ratings of a query.
class ReportCsv
{
public:
    static std::string report(const Report& report);
    // Times in the calendar's zone, the levels named by the scale, names beside the codes.
    static std::string ratings(Reports& reports, const ReportQuery& query);
};
