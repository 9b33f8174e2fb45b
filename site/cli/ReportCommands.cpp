/*
 * Runs the report subcommands. export ratings and export report write CSV to standard output or,
 * with --xlsx, a workbook file. rollups rebuild regenerates the roll-up tables, and rollups check
 * compares them day by day with the raw rows. runReportCommand checks the verb, any extra words
 * and the options before touching anything, then drops to the data folder's owner, loads the
 * site's calendar and opens the store without creating it. readPeriod and readFilter return an
 * error text, empty on success, which becomes exit code 2; exceptions from the store or the
 * reports become exit code 1.
 */
#include "cli/ReportCommands.h"

#include "cli/SiteCommands.h"
#include "common/LocalCalendar.h"
#include "reports/ReportCsv.h"
#include "reports/ReportXlsx.h"
#include "reports/Reports.h"
#include "store/Store.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

namespace {

int usage(const std::string& message)
{
    std::fprintf(stderr, "vantrel-site: %s (see --help)\n", message.c_str());
    return 2;
}

// Returns a pointer into extra, so an option given as an empty string (non-null pointer) can be
// told apart from one not given at all (null).
const std::string* option(const std::map<std::string, std::string>& extra, const std::string& name)
{
    const auto found = extra.find(name);
    return found == extra.end() ? nullptr : &found->second;
}

bool writeOut(const std::string& text)
{
    // A short write and a failed flush both count as failure, so output to a closed pipe ends with
    // exit code 1.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// --from and --to, inclusive days of the site's zone.
std::string readPeriod(const std::map<std::string, std::string>& extra, ReportPeriod& period)
{
    const std::string* from = option(extra, "from");
    const std::string* to = option(extra, "to");
    if (!from || !to)
        return "needs --from YYYY-MM-DD --to YYYY-MM-DD";
    // Both dates are parsed before they are compared: --from 2024-03-10 --to 2024-03-09 is
    // refused, while two equal dates give a period of one day.
    if (!LocalDate::parse(*from, period.from))
        return "bad date for --from: " + *from + " (YYYY-MM-DD)";
    if (!LocalDate::parse(*to, period.to))
        return "bad date for --to: " + *to + " (YYYY-MM-DD)";
    if (period.to < period.from)
        return "--to " + *to + " is before --from " + *from;
    return {};
}

std::string readFilter(const std::map<std::string, std::string>& extra, ReportFilter& filter)
{
    // An option given empty is a value: --dept-code "" is nobody's department.
    if (const std::string* staff = option(extra, "staff"))
        filter.staffLogin = *staff;
    if (const std::string* dept = option(extra, "dept-code"))
        filter.deptCode = *dept;
    if (const std::string* branch = option(extra, "branch"))
        filter.branch = *branch;
    // The whole text must be a positive integer: 12 passes, while 12a, 0, -3 and an empty value
    // all fail.
    if (const std::string* dev = option(extra, "dev")) {
        int32_t number = 0;
        const auto [end, ec] = std::from_chars(dev->data(), dev->data() + dev->size(), number);
        if (dev->empty() || ec != std::errc() || end != dev->data() + dev->size() || number <= 0)
            return "bad device number for --dev: " + *dev;
        filter.dev = number;
    }
    return {};
}

// The file goes to a temporary name beside it first, so that a failure leaves no half a file.
int writeXlsx(const std::string& path, const std::function<void(const std::string&)>& write)
{
    // On any exception, from the writer or from the rename, the .part file is removed, so a failed
    // export to report.xlsx leaves no report.xlsx.part behind.
    const std::string part = path + ".part";
    try {
        write(part);
        if (std::rename(part.c_str(), path.c_str()) != 0)
            throw std::runtime_error("cannot rename " + part + " to " + path + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        std::remove(part.c_str());
        std::fprintf(stderr, "vantrel-site: %s\n", e.what());
        return 1;
    }
    return 0;
}

int exportCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra, Store& store,
                  const LocalCalendar& calendar)
{
    const std::string what = words.size() > 1 ? words[1] : "";
    ReportQuery query;
    if (const std::string error = readPeriod(extra, query.period); !error.empty())
        return usage("export " + what + " " + error);
    if (const std::string error = readFilter(extra, query.filter); !error.empty())
        return usage(error);
    const std::string* xlsx = option(extra, "xlsx");
    if (xlsx && xlsx->empty())
        return usage("--xlsx needs the path of the file to write");
    Reports reports(store, calendar);
    std::string csv;
    if (what == "ratings") {
        // Only the detail export has this limit on its span; the grouped report below is not
        // checked against it.
        if (Reports::detailTooLong(query.period))
            return usage("export ratings covers five years at most; export a shorter period, or several");
        if (xlsx)
            return writeXlsx(*xlsx, [&](const std::string& path) { ReportXlsx::ratings(reports, query, path); });
        csv = ReportCsv::ratings(reports, query);
    } else {
        // Only export report allows --by, so ratings never gets here with it; without --by,
        // query.by keeps its default.
        const std::string* by = option(extra, "by");
        if (by && !parseReportGrouping(*by, query.by))
            return usage("bad value for --by: " + *by + " (staff, department, branch, device, day, week or month)");
        const Report report = reports.run(query);
        if (xlsx)
            return writeXlsx(*xlsx, [&](const std::string& path) { ReportXlsx::report(report, path); });
        csv = ReportCsv::report(report);
    }
    // Only the CSV path reaches this point; an xlsx export has already returned writeXlsx's code.
    if (!writeOut(csv)) {
        std::fprintf(stderr, "vantrel-site: cannot write the CSV to standard output\n");
        return 1;
    }
    return 0;
}

int rollupsCommand(const std::vector<std::string>& words, Store& store)
{
    const std::string verb = words.size() > 1 ? words[1] : "";
    if (verb == "rebuild") {
        // rebuildRollups returns the number of prompts it read, which is printed as is.
        const int64_t prompts = store.rebuildRollups();
        std::printf("roll-ups rebuilt from %lld prompts\n", static_cast<long long>(prompts));
        return 0;
    }
    // check: every day's counts of the roll-ups against the raw rows
    const auto rolled = store.rollupReport(RollupTable::Daily, 0, 99991231, RollupColumn::Day, {});
    // Both queries use the same day range, from 0 to 99991231, and group their rows by day, so the
    // two row sets can be matched key by key.
    const auto raw = store.rawReport(0, 99991231, RollupColumn::Day, {});
    std::map<std::string, RollupCounts> expected;
    for (const RollupRow& row : raw)
        expected[row.key] = row.counts;
    std::map<std::string, RollupCounts> found;
    for (const RollupRow& row : rolled)
        found[row.key] = row.counts;
    // Days are compared in both directions. A day found in only one map is looked up in the other
    // with operator[], which adds default counts, so such a day differs unless its counts equal
    // the default.
    std::set<std::string> days;
    for (const auto& [day, counts] : expected)
        if (found[day] != counts)
            days.insert(day);
    for (const auto& [day, counts] : found)
        if (expected[day] != counts)
            days.insert(day);
    if (days.empty()) {
        std::printf("roll-ups agree with the raw rows on %zu days\n", expected.size());
        return 0;
    }
    // Each day key is turned back into a number and printed as a date.
    for (const std::string& day : days)
        std::printf("roll-ups differ on %s\n", LocalDate::fromNumber(std::atoi(day.c_str())).text().c_str());
    std::printf("%zu day(s) differ; vantrel-site rollups rebuild repairs them\n", days.size());
    // Any disagreement gives exit code 1, so a script can test the result of the check.
    return 1;
}

} // namespace

int runReportCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
                     const SiteOptions& options)
{
    // words[0] is export or rollups, the only two groups that runSiteCommand sends here.
    const std::string& group = words[0];
    const std::string verb = words.size() > 1 ? words[1] : "";
    std::set<std::string> allowed;
    // The options each command accepts: the rollups commands take none, and only export report
    // takes --by.
    if (group == "export" && verb == "ratings")
        allowed = {"from", "to", "staff", "dept-code", "branch", "dev", "xlsx"};
    else if (group == "export" && verb == "report")
        allowed = {"from", "to", "by", "staff", "dept-code", "branch", "dev", "xlsx"};
    else if (group == "rollups" && (verb == "rebuild" || verb == "check"))
        allowed = {};
    else
        return usage("unknown command " + group + (verb.empty() ? "" : " " + verb));
    // Neither group takes an argument after its verb.
    if (words.size() > 2)
        return usage("unexpected " + words[2] + " after " + group + " " + verb);
    for (const auto& [key, value] : extra)
        if (!allowed.count(key))
            return usage("unknown option --" + key + " for " + group + " " + verb);

    // With a database URL no folder is passed, so the process keeps its ids.
    if (const std::string error = becomeDataOwner(options.databaseUrl.empty() ? options.dataDir : ""); !error.empty()) {
        std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
        return 1;
    }
    try {
        const LocalCalendar calendar = LocalCalendar::load(options.timeZone);
        // The third field is false: no report command creates a database.
        std::unique_ptr<Store> store =
            openStore({options.dataDir, options.databaseUrl, false, options.timeZone, printNote});
        if (group == "export")
            return exportCommand(words, extra, *store, calendar);
        return rollupsCommand(words, *store);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-site: %s\n", e.what());
        return 1;
    }
}
