#pragma once

#include "common/LocalCalendar.h"
#include "reports/Reports.h"
#include "store/Store.h"

#include <string>
#include <vector>

// The CSV files of the reports: a report's rows with its total, and the raw ratings.
class ReportCsv
{
public:
    static std::string report(const Report& report);
    // Times in the calendar's zone, each level named by its rating's scale.
    static std::string ratings(const std::vector<StoredRating>& ratings, const LocalCalendar& calendar);
    // 75.00%; empty without a base.
    static std::string percent(const std::optional<double>& rate);
};
