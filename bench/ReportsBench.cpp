// The report by department and month from the roll-ups against the same figures counted by SQL
// from the raw rows, on one generated history in one database (SQLite or a PostgreSQL of its
// own). The history is bulk-loaded (one transaction, or COPY) and the roll-ups built by the
// store's own rebuild, the code that repairs them.
//   bench_reports --backend sqlite|postgres [--ratings N] [--devices N] [--days N] [--runs N]
//                 [--time-zone NAME] [--dir DIR] [--target RATIO] [--xlsx]
// --xlsx: then the .xlsx of every single rating of the history, as the pages and the command line
// export it, with the memory that its writing adds to the process at its peak.

#include "../tests/unit/site/PostgresCluster.h"
#include "common/LocalCalendar.h"
#include "reports/ReportXlsx.h"
#include "reports/Reports.h"
#include "store/Store.h"

#include <libpq-fe.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from start to now on the steady clock, as a fractional value, so that short report
// runs keep their sub-millisecond part.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Command-line settings; each default below holds when its option is not given.
struct Options
{
    std::string backend = "sqlite";
    // The number of ratings the history is to hold; generate stops adding prompts once it has this
    // many.
    int64_t ratings = 1'000'000;
    int devices = 500;
    int days = 730;
    int runs = 5;
    std::string zone = "Asia/Shanghai";
    std::string dir;
    // The bound on the ratio (bench/targets.py, through scripts/bench); none: the ratio is only shown.
    double target = 0;
    // Set only by "--xlsx on"; any other value leaves the export out.
    bool xlsx = false;
};

// One staff member with the department and branch written into every prompt they take; the loaders
// copy these fields into each prompt row.
struct StaffRow
{
    std::string login, workNo, name, dept, deptName, branch;
};

struct PromptRow
{
    int64_t id;
    int32_t dev;
    // Points into History::staff, which is filled completely before the first prompt takes an
    // address, so no later push_back moves what it points at.
    const StaffRow* staff;
    int64_t openedAt;
    // Always a string literal ("rated", "timeout" or "superseded"), so the loaders can bind it
    // without a copy.
    const char* end;
    // The level 1 to 4 for a rated prompt; 0 for timeouts and superseded prompts.
    int rating;
    int32_t day;
};

// One rating row, tied to its prompt by promptId; a late one belongs to a prompt that timed out.
struct RatingOut
{
    int64_t promptId;
    int32_t dev;
    int rating;
    bool late;
    int64_t at;
};

// A bank's history: 40 departments in 12 branches, three staff members per device taking the
// days in turn, most customers rating, some not, a few late.
struct History
{
    std::vector<StaffRow> staff;
    std::vector<PromptRow> prompts;
    std::vector<RatingOut> ratings;
    LocalDate first;
    LocalDate last;
};

// Walks the days from first to last, spreading the wanted number of prompts over them and drawing
// each prompt's device, time and outcome; everything is drawn from one seeded generator, so equal
// options give the same history each run.
History generate(const Options& o, const LocalCalendar& calendar)
{
    History h;
    // A fixed seed, so that both backends and every run of the benchmark count the same rows.
    std::mt19937_64 random(20261216);
    // Three staff per device; device dev uses entries (dev - 1) * 3 to (dev - 1) * 3 + 2.
    const int staffCount = o.devices * 3;
    for (int i = 0; i < staffCount; ++i) {
        const int dept = i % 40;
        h.staff.push_back({"s" + std::to_string(i), "W" + std::to_string(10000 + i), "员工" + std::to_string(i),
                           "D" + std::to_string(dept), "部门" + std::to_string(dept), "B" + std::to_string(dept % 12)});
    }
    h.last = calendar.dateOf(1797350400000); // 2026-12-16
    // The history ends on last and spans o.days days including both ends: with days = 1, first
    // equals last.
    h.first = h.last.plusDays(1 - o.days);
    // 88 of every 100 prompts yield a rating (86 rated, 2 late), so this many prompts a day give
    // about o.ratings ratings. With the defaults, 1,000,000 / 0.88 / 730 is about 1556.7 prompts a
    // day.
    const double perDay = double(o.ratings) / 0.88 / o.days;
    std::uniform_int_distribution<int> device(1, o.devices);
    std::uniform_int_distribution<int64_t> minute(0, 9 * 60 - 1);
    std::uniform_int_distribution<int> outcome(0, 99);
    int64_t id = 0;
    // The fractional prompts carried from day to day: at about 1556.7 a day, the first day makes
    // 1556 prompts and keeps 0.7 owed for the next.
    double owed = 0;
    // Stops early once the ratings reach o.ratings, so the last days may hold no prompts.
    for (int d = 0; d < o.days && int64_t(h.ratings.size()) < o.ratings; ++d) {
        const LocalDate date = h.first.plusDays(d);
        // The local opening time, 08:30 on that calendar day in the chosen time zone; prompts fall
        // in the nine hours after it.
        const int64_t opening = calendar.startOf(date) + 8 * 3600'000 + 30 * 60'000;
        owed += perDay;
        for (; owed >= 1 && int64_t(h.ratings.size()) < o.ratings; owed -= 1) {
            const int32_t dev = device(random);
            // d % 3 picks which of the device's three staff works that day, rotating daily.
            const StaffRow* who = &h.staff[size_t((dev - 1) * 3 + d % 3)];
            // A random minute within the nine hours plus a random millisecond within it.
            const int64_t at = opening + minute(random) * 60'000 + int64_t(random() % 60'000);
            const int roll = outcome(random);
            PromptRow p{++id, dev, who, at, "rated", 0, date.number()};
            // Rolls 0 to 85 are rated: below 48 is level 1, 48 to 73 level 2, 74 to 81 level 3 and
            // 82 to 85 level 4.
            if (roll < 86) {
                p.rating = roll < 48 ? 1 : roll < 74 ? 2 : roll < 82 ? 3 : 4;
                h.ratings.push_back({p.id, dev, p.rating, false, at + 4000});
            } else if (roll < 94) {
                p.end = "timeout";
                if (roll >= 92)
                    h.ratings.push_back({p.id, dev, 1 + roll % 4, true, at + 40'000});
            } else {
                // Rolls 94 to 99, six in a hundred, end superseded and have no rating.
                p.end = "superseded";
            }
            h.prompts.push_back(p);
        }
    }
    return h;
}

// Prints what failed and ends the process with status 1; every load, query and setup step goes
// through it, so any failure stops the benchmark at once.
void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::fprintf(stderr, "bench_reports: %s\n", what.c_str());
        std::exit(1);
    }
}

// Inserts the whole history into the SQLite file that the store has already opened and given its
// schema, in one transaction, with two prepared statements reused for every row.
void loadSqlite(const std::string& path, const History& h)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "cannot open " + path);
    // The store may still hold the file open, so writes wait up to five seconds for a lock before
    // failing.
    sqlite3_busy_timeout(db, 5000);
    auto exec = [db](const char* sql) {
        check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    };
    // One transaction for all rows; without it each INSERT would commit on its own.
    exec("BEGIN");
    sqlite3_stmt* prompt = nullptr;
    sqlite3_stmt* rating = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO prompts (id, dev, staff_login, staff_work_no, staff_name, dept_code, dept_name, "
              "branch, opened_at, deadline, end_kind, ended_at, rating, local_day) "
              "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
              -1, &prompt, nullptr) == SQLITE_OK,
          sqlite3_errmsg(db));
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO ratings (rating_id, prompt_id, dev, rating, late, at) VALUES (?,?,?,?,?,?)",
                             -1, &rating, nullptr) == SQLITE_OK,
          sqlite3_errmsg(db));
    for (const PromptRow& p : h.prompts) {
        const StaffRow& s = *p.staff;
        sqlite3_bind_int64(prompt, 1, p.id);
        sqlite3_bind_int(prompt, 2, p.dev);
        // SQLITE_STATIC works because the staff strings live in the History until after
        // sqlite3_step has run.
        sqlite3_bind_text(prompt, 3, s.login.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(prompt, 4, s.workNo.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(prompt, 5, s.name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(prompt, 6, s.dept.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(prompt, 7, s.deptName.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(prompt, 8, s.branch.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(prompt, 9, p.openedAt);
        // Every prompt gets a deadline 30 seconds and an end time 4 seconds after it opened,
        // whatever its outcome.
        sqlite3_bind_int64(prompt, 10, p.openedAt + 30'000);
        sqlite3_bind_text(prompt, 11, p.end, -1, SQLITE_STATIC);
        sqlite3_bind_int64(prompt, 12, p.openedAt + 4000);
        sqlite3_bind_int(prompt, 13, p.rating);
        sqlite3_bind_int(prompt, 14, p.day);
        check(sqlite3_step(prompt) == SQLITE_DONE, sqlite3_errmsg(db));
        sqlite3_reset(prompt);
    }
    int64_t n = 0;
    for (const RatingOut& r : h.ratings) {
        // Rating ids g1, g2, ... in history order, the same ones loadPostgres writes, so both
        // backends hold identical rows; the string dies each iteration, hence SQLITE_TRANSIENT.
        const std::string id = "g" + std::to_string(++n);
        sqlite3_bind_text(rating, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(rating, 2, r.promptId);
        sqlite3_bind_int(rating, 3, r.dev);
        sqlite3_bind_int(rating, 4, r.rating);
        sqlite3_bind_int(rating, 5, r.late ? 1 : 0);
        sqlite3_bind_int64(rating, 6, r.at);
        check(sqlite3_step(rating) == SQLITE_DONE, sqlite3_errmsg(db));
        sqlite3_reset(rating);
    }
    sqlite3_finalize(prompt);
    sqlite3_finalize(rating);
    exec("COMMIT");
    // Gives the planner statistics on the freshly loaded tables before the roll-ups are rebuilt
    // and the reports run.
    exec("ANALYZE");
    sqlite3_close(db);
}

// With expand_dbname set to 1, libpq reads the dbname value as a full connection string or URI, so
// the cluster's URL can be passed as it is.
PGconn* connectPostgres(const std::string& url)
{
    const char* keywords[] = {"dbname", "connect_timeout", nullptr};
    const char* values[] = {url.c_str(), "10", nullptr};
    PGconn* c = PQconnectdbParams(keywords, values, 1);
    check(PQstatus(c) == CONNECTION_OK, std::string("cannot connect: ") + PQerrorMessage(c));
    // A ten-minute limit per statement, which covers the long COPY, VACUUM and floor queries.
    PQclear(PQexec(c, "SET statement_timeout = '600s'"));
    return c;
}

void pgExec(PGconn* c, const char* sql)
{
    PGresult* r = PQexec(c, sql);
    const ExecStatusType status = PQresultStatus(r);
    // COPY ... FROM STDIN answers with PGRES_COPY_IN rather than COMMAND_OK, so copyIn can start
    // its copy through this call.
    check(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_IN,
          std::string(sql) + ": " + PQerrorMessage(c));
    PQclear(r);
}

// Starts a COPY, lets rows fill one buffer with tab-separated lines, sends it in a single
// PQputCopyData, ends the copy and checks its result.
void copyIn(PGconn* c, const char* sql, const std::function<void(std::string&)>& rows)
{
    pgExec(c, sql);
    std::string buffer;
    rows(buffer);
    check(PQputCopyData(c, buffer.data(), int(buffer.size())) == 1, PQerrorMessage(c));
    check(PQputCopyEnd(c, nullptr) == 1, PQerrorMessage(c));
    PGresult* r = PQgetResult(c);
    check(PQresultStatus(r) == PGRES_COMMAND_OK, std::string("COPY: ") + PQerrorMessage(c));
    PQclear(r);
    // libpq needs every result read until it returns null before the connection takes another
    // command.
    while ((r = PQgetResult(c)))
        PQclear(r);
}

void loadPostgres(const std::string& url, const History& h)
{
    PGconn* c = connectPostgres(url);
    // COPY in pieces of a few hundred thousand rows keeps the client's buffer small.
    constexpr size_t kPiece = 200'000;
    // Each pass copies prompts [first, first + kPiece), clipped at the end of the vector.
    for (size_t first = 0; first < h.prompts.size(); first += kPiece) {
        copyIn(
            c,
            "COPY prompts (id, dev, staff_login, staff_work_no, staff_name, dept_code, dept_name, branch, opened_at, "
            "deadline, end_kind, ended_at, rating, local_day) FROM STDIN",
            [&](std::string& out) {
                for (size_t i = first; i < std::min(first + kPiece, h.prompts.size()); ++i) {
                    const PromptRow& p = h.prompts[i];
                    const StaffRow& s = *p.staff;
                    out += std::to_string(p.id) + '\t' + std::to_string(p.dev) + '\t' + s.login + '\t' + s.workNo +
                           '\t' + s.name + '\t' + s.dept + '\t' + s.deptName + '\t' + s.branch + '\t' +
                           std::to_string(p.openedAt) + '\t' + std::to_string(p.openedAt + 30'000) + '\t' + p.end +
                           '\t' + std::to_string(p.openedAt + 4000) + '\t' + std::to_string(p.rating) + '\t' +
                           std::to_string(p.day) + '\n';
                }
            });
    }
    for (size_t first = 0; first < h.ratings.size(); first += kPiece) {
        copyIn(c, "COPY ratings (rating_id, prompt_id, dev, rating, late, at) FROM STDIN", [&](std::string& out) {
            for (size_t i = first; i < std::min(first + kPiece, h.ratings.size()); ++i) {
                const RatingOut& r = h.ratings[i];
                // Booleans as t and f, the text COPY format's spelling, and the same g ids as
                // loadSqlite.
                out += "g" + std::to_string(i + 1) + '\t' + std::to_string(r.promptId) + '\t' + std::to_string(r.dev) +
                       '\t' + std::to_string(r.rating) + '\t' + (r.late ? "t" : "f") + '\t' + std::to_string(r.at) +
                       '\n';
            }
        });
    }
    // The prompts got explicit ids, which leave the serial sequence where it was; moving it to the
    // largest id keeps later inserts that draw from it clear of these rows.
    pgExec(c, "SELECT setval(pg_get_serial_sequence('prompts', 'id'), (SELECT max(id) FROM prompts))");
    // Reclaims space and gathers planner statistics before the roll-ups are rebuilt.
    pgExec(c, "VACUUM ANALYZE");
    PQfinish(c);
}

// The floor: one statement over the raw rows, grouped by department and month.
const char* const kFloorSql =
    "SELECT p.dept_code, p.local_day / 100, count(*), "
    "sum(CASE WHEN p.end_kind = 'rated' AND p.rating = 1 THEN 1 ELSE 0 END), "
    "sum(CASE WHEN p.end_kind = 'rated' AND p.rating = 2 THEN 1 ELSE 0 END), "
    "sum(CASE WHEN p.end_kind = 'rated' AND p.rating = 3 THEN 1 ELSE 0 END), "
    "sum(CASE WHEN p.end_kind = 'rated' AND p.rating = 4 THEN 1 ELSE 0 END), "
    "sum(CASE WHEN p.end_kind = 'timeout' THEN 1 ELSE 0 END), "
    "sum(CASE WHEN p.end_kind = 'superseded' THEN 1 ELSE 0 END), coalesce(sum(l.n), 0) "
    "FROM prompts p LEFT JOIN (SELECT prompt_id, count(*) AS n FROM ratings WHERE late %s GROUP BY prompt_id) l "
    "ON l.prompt_id = p.id WHERE p.local_day >= %s AND p.local_day <= %s GROUP BY p.dept_code, p.local_day / 100";

using Figures = std::map<std::pair<std::string, std::string>, RollupCounts>; // (department, 2026-12)

// Turns the eight counts of one floor row (columns 2 to 9: prompts, levels 1 to 4, timeouts,
// superseded, late ratings) into the roll-ups' RollupCounts, so that the two reports compare as
// maps.
RollupCounts countsOf(const std::vector<int64_t>& v)
{
    RollupCounts c;
    c.invitations = v[0];
    // Only nonzero levels get an entry, since a map holding a level with 0 does not compare equal
    // to one without that level.
    for (int i = 0; i < 4; ++i)
        if (v[1 + size_t(i)])
            c.levels[{4, i + 1}] = v[1 + size_t(i)]; // the history is of the four levels
    c.timeouts = v[5];
    c.superseded = v[6];
    c.late = v[7];
    return c;
}

std::string monthText(int64_t month)
{
    // The floor groups by local_day / 100; with days numbered YYYYMMDD that is the month, e.g.
    // 20261216 gives 202612, then 20261201, whose text cut to seven characters is 2026-12, the key
    // fromRollups uses.
    return LocalDate::fromNumber(int32_t(month * 100 + 1)).text().substr(0, 7);
}

// Runs the floor query once on SQLite and keys each row by department and month text.
Figures floorSqlite(sqlite3* db, const History& h)
{
    char sql[2048];
    // SQLite stores late as 0 or 1, hence "= 1"; the two ? placeholders take the first and last
    // day numbers.
    std::snprintf(sql, sizeof sql, kFloorSql, "= 1", "?", "?");
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    sqlite3_bind_int(s, 1, h.first.number());
    sqlite3_bind_int(s, 2, h.last.number());
    Figures f;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<int64_t> v;
        // Columns 0 and 1 are the department and month; 2 to 9 are the counts countsOf expects.
        for (int i = 2; i < 10; ++i)
            v.push_back(sqlite3_column_int64(s, i));
        f[{reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), monthText(sqlite3_column_int64(s, 1))}] =
            countsOf(v);
    }
    sqlite3_finalize(s);
    return f;
}

// The floor on PostgreSQL, with its text results parsed with atoll.
Figures floorPostgres(PGconn* c, const History& h)
{
    char sql[2048];
    // late is a boolean in PostgreSQL, so the bare "WHERE late" filters the late ratings; $1 and
    // $2 are the day bounds.
    std::snprintf(sql, sizeof sql, kFloorSql, "", "$1", "$2");
    const std::string from = std::to_string(h.first.number());
    const std::string to = std::to_string(h.last.number());
    const char* values[] = {from.c_str(), to.c_str()};
    // Parameters go as text; PostgreSQL converts them to the column's type.
    PGresult* r = PQexecParams(c, sql, 2, nullptr, values, nullptr, nullptr, 0);
    check(PQresultStatus(r) == PGRES_TUPLES_OK, PQerrorMessage(c));
    Figures f;
    for (int row = 0; row < PQntuples(r); ++row) {
        std::vector<int64_t> v;
        for (int i = 2; i < 10; ++i)
            v.push_back(std::atoll(PQgetvalue(r, row, i)));
        f[{PQgetvalue(r, row, 0), monthText(std::atoll(PQgetvalue(r, row, 1)))}] = countsOf(v);
    }
    PQclear(r);
    return f;
}

// The report as the manager's pages ask for it: each month of the period by department.
Figures fromRollups(Reports& reports, const History& h)
{
    Figures f;
    // Steps from the first day of the first month to the last month that starts on or before the
    // last day.
    for (LocalDate month = h.first.monthStart(); month <= h.last; month = month.nextMonthStart()) {
        // Clips each month to the history: a history starting on the 17th gives a first period
        // from the 17th to that month's last day, as does the last month at its end.
        const ReportPeriod period{std::max(month, h.first), std::min(month.nextMonthStart().plusDays(-1), h.last)};
        const Report report = reports.run({period, ReportGrouping::Department, {}});
        for (const ReportLine& line : report.rows)
            f[{line.key, month.text().substr(0, 7)}] = line.counts;
    }
    return f;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // The upper median for an even count; the vector is taken by value, so the caller's order is
    // left alone, and it must not be empty, which --runs at least 1 ensures.
    return v[v.size() / 2];
}

} // namespace

// The process's resident memory now, in KiB.
int64_t residentKiB()
{
    // VmRSS in /proc/self/status is Linux's figure; when the file or the line is missing the
    // result is 0.
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    int64_t kib = 0;
    while (status && std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    if (status)
        std::fclose(status);
    return kib;
}

// The heap's bytes in use now (malloc's own count): memory taken again from what was freed
// before does not show in the resident figure.
int64_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts bytes allocated within the heap's arenas, hblkhd those in blocks mapped on
    // their own; their sum is everything malloc has handed out and not yet freed.
    return int64_t(info.uordblks + info.hblkhd);
}

// The .xlsx of every rating of the history through ReportXlsx, sampling the resident memory and
// the heap in use every few milliseconds: their peaks above what the process held before are what
// the export costs.
void xlsxFigure(Reports& reports, const History& h, const std::string& dir)
{
    const std::string path = dir + "/ratings.xlsx";
    // Both baselines are taken before the sampler starts, so the peaks are measured from what the
    // process held before the export.
    const int64_t before = residentKiB();
    const int64_t heapBefore = heapInUse();
    std::atomic<bool> done{false};
    std::atomic<int64_t> peak{before};
    std::atomic<int64_t> heapPeak{heapBefore};
    // Samples on its own thread while the export runs on this one; it shares the three atomics by
    // reference, and only it updates the peaks.
    std::thread sampler([&] {
        while (!done) {
            peak = std::max<int64_t>(peak, residentKiB());
            heapPeak = std::max<int64_t>(heapPeak, heapInUse());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = Clock::now();
    const ReportQuery query{{h.first, h.last}, ReportGrouping::Staff, {}};
    // Writes one row per rating of the whole history, grouped by staff, into the file and returns
    // the row count, which is printed next to the number of ratings generated.
    const int64_t rows = ReportXlsx::ratings(reports, query, path);
    const double ms = msSince(start);
    // Stops the sampler only after the export has returned, so the peaks cover the whole of it.
    done = true;
    sampler.join();
    std::printf("xlsx of the ratings: %lld rows of %zu ratings, %.1f MiB file, %.0f ms; peak above the start: "
                "resident +%.1f MiB (of %.1f MiB), heap in use +%.1f MiB\n",
                static_cast<long long>(rows), h.ratings.size(), double(std::filesystem::file_size(path)) / 1048576.0,
                ms, double(peak - before) / 1024.0, double(before) / 1024.0, double(heapPeak - heapBefore) / 1048576.0);
    std::filesystem::remove(path);
}

int main(int argc, char** argv)
{
    Options o;
    // Reads options as key and value pairs; a final argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--backend")
            o.backend = value;
        else if (key == "--ratings")
            o.ratings = std::atoll(value.c_str());
        else if (key == "--devices")
            o.devices = std::atoi(value.c_str());
        else if (key == "--days")
            o.days = std::atoi(value.c_str());
        else if (key == "--runs")
            o.runs = std::max(1, std::atoi(value.c_str()));
        else if (key == "--time-zone")
            o.zone = value;
        else if (key == "--dir")
            o.dir = value;
        else if (key == "--target")
            o.target = std::atof(value.c_str());
        else if (key == "--xlsx")
            o.xlsx = value == "on";
        else
            check(false, "unknown option " + key);
    }
    // Stops at once on a bad backend or a count that is not positive, before any generating or
    // loading.
    check(o.backend == "sqlite" || o.backend == "postgres", "--backend sqlite or postgres");
    check(o.ratings > 0 && o.devices > 0 && o.days > 0, "--ratings, --devices and --days must be positive");
    const LocalCalendar calendar = LocalCalendar::load(o.zone);

    auto start = Clock::now();
    const History h = generate(o, calendar);
    std::printf("history: %zu prompts, %zu ratings, %d devices, %s to %s (%s); generated in %.0f ms\n",
                h.prompts.size(), h.ratings.size(), o.devices, h.first.text().c_str(), h.last.text().c_str(),
                o.zone.c_str(), msSince(start));

    StoreOptions storeOptions;
    storeOptions.timeZone = o.zone;
    std::string tempDir;
    // SQLite keeps its file, site.db, in the data folder: --dir, or a fresh folder under /tmp that
    // is removed at the end.
    if (o.backend == "sqlite") {
        if (o.dir.empty()) {
            char pattern[] = "/tmp/vantrel-bench-reports-XXXXXX";
            check(mkdtemp(pattern) != nullptr, "cannot make a folder in /tmp");
            tempDir = o.dir = pattern;
        }
        // Removes any site.db left by an earlier run, so the store opens an empty database and the
        // load does not collide with old ids.
        std::filesystem::remove(o.dir + "/site.db");
        storeOptions.dataDir = o.dir;
    } else {
        PostgresCluster& cluster = PostgresCluster::shared();
        check(cluster.running(), "no PostgreSQL: " + cluster.error());
        storeOptions.databaseUrl = cluster.url();
    }
    std::unique_ptr<Store> store = openStore(storeOptions); // the schema
    start = Clock::now();
    // Loaded through a connection of its own, beside the store's.
    if (o.backend == "sqlite")
        loadSqlite(o.dir + "/site.db", h);
    else
        loadPostgres(storeOptions.databaseUrl, h);
    std::printf("bulk load: %.0f ms\n", msSince(start));
    start = Clock::now();
    // Builds the roll-ups from the loaded rows; timed on its own, apart from the load.
    store->rebuildRollups();
    std::printf("roll-ups rebuilt: %.0f ms\n", msSince(start));

    // Reports reads the roll-ups through the store; the floor below reads the raw tables through
    // the handle opened next.
    Reports reports(*store, calendar);
    sqlite3* db = nullptr;
    PGconn* pg = nullptr;
    // The planner's statistics of the roll-ups too, as the raw tables got them after the load.
    if (o.backend == "sqlite") {
        check(sqlite3_open_v2((o.dir + "/site.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
              "cannot open the database");
        check(sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    } else {
        pg = connectPostgres(storeOptions.databaseUrl);
        pgExec(pg, "ANALYZE rollup_daily");
        pgExec(pg, "ANALYZE rollup_monthly");
    }
    // Chooses the floor by whichever handle was opened.
    auto floor = [&] { return db ? floorSqlite(db, h) : floorPostgres(pg, h); };
    // One full comparison, every department and month with all its counts, before any timing; the
    // timed runs below compare only sizes.
    check(fromRollups(reports, h) == floor(), "the roll-ups' report differs from the raw rows'");

    std::vector<double> ours;
    std::vector<double> raw;
    // Each run times the roll-ups' report and then the floor in turn, so both see the same state
    // of the cache.
    for (int run = 0; run < o.runs; ++run) {
        start = Clock::now();
        const Figures a = fromRollups(reports, h);
        ours.push_back(msSince(start));
        start = Clock::now();
        const Figures b = floor();
        raw.push_back(msSince(start));
        check(a.size() == b.size(), "the reports differ in size");
    }
    const double oursMs = median(ours);
    const double rawMs = median(raw);
    // Above 1 the roll-ups' report is slower than counting the raw rows; this ratio is what
    // --target bounds.
    const double ratio = oursMs / rawMs;
    if (o.target > 0)
        std::printf("report by department and month (%s): roll-ups %.2f ms, raw rows %.2f ms = %.3fx (target <= %gx)\n",
                    o.backend.c_str(), oursMs, rawMs, ratio, o.target);
    else
        std::printf("report by department and month (%s): roll-ups %.2f ms, raw rows %.2f ms = %.3fx\n",
                    o.backend.c_str(), oursMs, rawMs, ratio);
    if (o.xlsx) {
        // With SQLite the folder is already set; with PostgreSQL and no --dir the file goes to the
        // system's temporary folder.
        if (o.dir.empty())
            o.dir = std::filesystem::temp_directory_path().string();
        xlsxFigure(reports, h, o.dir);
    }
    if (db)
        sqlite3_close(db);
    if (pg)
        PQfinish(pg);
    // Closes the store before its temporary folder is removed.
    store.reset();
    if (!tempDir.empty())
        std::filesystem::remove_all(tempDir);
    if (o.backend == "postgres")
        PostgresCluster::stopShared();
    // Exit status 1 when a target was given and the ratio exceeds it; earlier failures have
    // already exited with 1 through check.
    return o.target <= 0 || ratio <= o.target ? 0 : 1;
}
