#pragma once

#include "pages/manager/ManagerPages.h"
#include "reports/Reports.h"

#include <optional>
#include <string>

class Clock;

// The reports under /admin/: the page, its JSON API, the CSV downloads and the system's Chart.js
// for the trend chart. Every route is open to viewers: they only read. A branch-limited account's
// reports, lists and files hold its branches' numbers only (the branch of the staff member on duty
// when the prompt opened), filtered in the database's query; asking for another branch is a 403.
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

    void addTo(ManagerPages& manager);

    // The query's request: an error text for people when a parameter is wrong.
    std::string readQuery(const std::string& query, ReportQuery& out) const;
    // The query kept to the account's branches: an error text when it asks for another branch.
    static std::string limitToBranches(const ManagerUser& user, ReportQuery& query);

private:
    // The request's query for that account, or the reply that refuses it.
    std::optional<HttpReply> readFor(const HttpRequest& request, const ManagerUser& user, ReportQuery& query) const;
    HttpReply reportJson(const HttpRequest& request, const ManagerUser& user);
    HttpReply reportCsv(const HttpRequest& request, const ManagerUser& user);
    HttpReply ratingsCsv(const HttpRequest& request, const ManagerUser& user);
    HttpReply chartJs() const;

    Reports& m_reports;
    Store& m_store;
    Clock& m_clock;
    std::string m_chartJsFile;
};
