#pragma once

#include "pages/AdminService.h"
#include "pages/Reports.h"

#include <string>

class Clock;

// The reports under /admin/: the page, its JSON API, the CSV downloads and the system's Chart.js
// for the trend chart. Every route is open to viewers: they only read.
//
//   GET /admin/api/reports?period=today|this-week|this-month|last-month
//       or ?from=2026-12-01&to=2026-12-31, &by=staff|department|branch|device|day|week|month,
//       &staff=LOGIN&dept=CODE&branch=CODE&dev=N for the drill-down
//   GET /admin/api/reports.csv?(the same)         the report's rows as CSV
//   GET /admin/api/ratings.csv?(the same period)  the raw ratings as CSV
class ReportPages
{
public:
    ReportPages(Reports& reports, Store& store, Clock& clock, std::string chartJsFile);

    void addTo(AdminService& admin);

    // The query's request: an error text for people when a parameter is wrong.
    std::string readQuery(const std::string& query, ReportQuery& out) const;

private:
    HttpReply reportJson(const HttpRequest& request);
    HttpReply reportCsv(const HttpRequest& request);
    HttpReply ratingsCsv(const HttpRequest& request);
    HttpReply chartJs() const;

    Reports& m_reports;
    Store& m_store;
    Clock& m_clock;
    std::string m_chartJsFile;
};
