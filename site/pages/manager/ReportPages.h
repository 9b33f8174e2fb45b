#pragma once

#include "pages/manager/ManagerPages.h"
#include "reports/Reports.h"

#include <optional>
#include <string>

class Clock;

// The reports under /admin/: the page, its JSON API, the CSV and .xlsx downloads and the system's
// Chart.js for the trend chart. Every route is open to viewers: they only read. A branch-limited
// account's reports, lists and files hold its branches' numbers only (the branch of the staff
// member on duty when the prompt opened), filtered in the database's query; a filter naming
// another branch, or a staff member or device of another branch, is a 403.
//
//   GET /admin/api/reports?period=today|this-week|this-month|last-month
//       or ?from=2026-12-01&to=2026-12-31, &by=staff|department|branch|device|day|week|month,
//       &staff=LOGIN&dept=CODE&branch=CODE&dev=N for the drill-down (a parameter that is there
//       filters, an empty value included: dept= is nobody's department)
//   GET /admin/api/reports.csv|.xlsx?(the same)   the report's rows as a file
//   GET /admin/api/ratings.csv|.xlsx?(the same)   the single ratings of the same period and filter,
//                                                 five years at most
class ReportPages
{
public:
    ReportPages(Reports& reports, Store& store, Clock& clock, std::string chartJsFile);

    void addTo(ManagerPages& manager);

    // The query's request: an error text for people when a parameter is wrong.
    std::string readQuery(const std::string& query, ReportQuery& out) const;
    // The query kept to the account's branches: an error text when its filter names another
    // branch, or a staff member or device that is not of the account's branches.
    std::string limitToBranches(const ManagerUser& user, ReportQuery& query) const;

private:
    // The request's query for that account, or the reply that refuses it.
    std::optional<HttpReply> readFor(const HttpRequest& request, const ManagerUser& user, ReportQuery& query) const;
    HttpReply reportJson(const HttpRequest& request, const ManagerUser& user);
    HttpReply reportFile(const HttpRequest& request, const ManagerUser& user, bool xlsx);
    HttpReply ratingsFile(const HttpRequest& request, const ManagerUser& user, bool xlsx);
    HttpReply chartJs() const;

    Reports& m_reports;
    Store& m_store;
    Clock& m_clock;
    std::string m_chartJsFile;
};
