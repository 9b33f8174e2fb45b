// Satisfaction reports against counts made here from the raw rows, on a history in
// Europe/Berlin around both DST changes of 2026 and a month's end, with every way a prompt ends.

#include "reports/Reports.h"
#include "TestDatabase.h"
#include "common/CsvWriter.h"
#include "common/TableCell.h"
#include "common/XlsxWriter.h"
#include "reports/ReportCsv.h"
#include "reports/ReportXlsx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <unistd.h>

namespace {

constexpr int64_t kHour = 3600'000;
// 2026's changes of Europe/Berlin, written here rather than read from the calendar under test.
constexpr int64_t kSummerFrom = 1774746000000; // 2026-03-29 01:00Z
constexpr int64_t kSummerTo = 1792890000000;   // 2026-10-25 01:00Z

LocalDate berlinDay(int64_t utcMs)
{
    const int64_t local = utcMs + (utcMs >= kSummerFrom && utcMs < kSummerTo ? 2 : 1) * kHour;
    return LocalDate::fromDays(local / (24 * kHour));
}

LocalDate day(const char* text)
{
    LocalDate d;
    EXPECT_TRUE(LocalDate::parse(text, d)) << text;
    return d;
}

struct Staff
{
    const char* login;
    const char* name;
    const char* dept;
    const char* deptName;
    const char* branch;
};

const Staff kStaff[] = {
    {"li", "李娜", "D1", "对公业务部", "B1"},
    {"wang", "王芳", "D1", "对公业务部", "B1"},
    {"zhao", "赵磊", "D2", "个人业务部", "B2"},
    {"sun", "=孙二", "D2", "个人业务部", "B2"}, // a name a spreadsheet would take for a formula
    {"zhou", "周洁", "", "", "B2"},             // of no department
};
constexpr int kStaffCount = int(std::size(kStaff));

// The raw facts of one prompt, as the expected counts read them.
struct Fact
{
    LocalDate day;
    int32_t dev;
    const Staff* staff;
    std::string end;
    int rating;
    int late;
};

class ReportsTest : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        try {
            m_db = TestDatabase::make(GetParam());
            StoreOptions options = m_db->options();
            options.timeZone = "Europe/Berlin";
            m_store = openStore(options);
        } catch (const std::exception& e) {
            FAIL() << "no " << GetParam() << " database for the test: " << e.what();
        }
        fill();
        readFacts();
    }

    // Prompts at the edges of local days, weeks and months, and a steady stream between them;
    // the outcome cycles through every way a prompt ends.
    void fill()
    {
        std::vector<int64_t> times = {
            1774738799000, // 2026-03-28 23:59:59 CET
            1774738800000, // 2026-03-29 00:00:00 CET
            1774821599000, // 2026-03-29 23:59:59 CEST
            1774821600000, // 2026-03-30 00:00:00 CEST
            1774994399000, // 2026-03-31 23:59:59 CEST, still March
            1774994400000, // 2026-04-01 00:00:00 CEST, March 31 in UTC
            1792879199000, // 2026-10-24 23:59:59 CEST
            1792888200000, // 2026-10-25 02:30 CEST, the first of the two
            1792891800000, // 2026-10-25 02:30 CET, the second
            1792969199000, // 2026-10-25 23:59:59 CET
            1792969200000, // 2026-10-26 00:00:00 CET
        };
        for (int64_t t = 1772150400000; t < 1775174400000; t += 5 * kHour + 17 * 60'000) // 02-27 .. 04-03
            times.push_back(t);
        for (int64_t t = 1792800000000; t < 1793059200000; t += 7 * kHour + 3 * 60'000) // 10-24 .. 10-27
            times.push_back(t);
        std::sort(times.begin(), times.end());
        int index = 0;
        for (const int64_t at : times) {
            const Staff& s = kStaff[index % kStaffCount];
            const int32_t dev = index % 3 + 1;
            const int outcome = index % 9;
            ++index;
            const int64_t prompt = open(dev, at, s);
            if (outcome < 4) {
                rate(dev, prompt, outcome + 1, at + 5000, false, true);
            } else if (outcome == 4 || outcome == 6) {
                end(dev, prompt, PromptEnd::Timeout, at + 40'000);
                if (outcome == 6)
                    rate(dev, prompt, 4 - index % 2 * 3, at + 50'000, true, false);
            } else if (outcome == 5) {
                end(dev, prompt, PromptEnd::Superseded, at + 1000);
            } else if (outcome == 7) {
                rate(dev, prompt, 1 + index % 4, at + 3000, false, true);
                end(dev, prompt, PromptEnd::Timeout, at + 40'000); // over already: no effect
            }
            // outcome 8: still open
        }
    }

    int64_t open(int32_t dev, int64_t at, const Staff& s)
    {
        DeviceChange change;
        change.at = at;
        change.state = m_store->deviceState(dev);
        change.state.duty = DutySnapshot{s.login, std::string("W") + s.login, s.name, s.dept, s.deptName, s.branch, 3};
        change.state.screen = "rating";
        change.state.deadline = at + 30'000;
        change.openPrompt = true;
        return m_store->applyChange(change).promptId;
    }

    void rate(int32_t dev, int64_t prompt, int rating, int64_t at, bool late, bool ends)
    {
        DeviceChange change;
        change.at = at;
        change.durable = true;
        change.state = m_store->deviceState(dev);
        change.state.promptId = 0;
        if (ends)
            change.endPrompt = {prompt, PromptEnd::Rated};
        change.rating = RatingRow{"r" + std::to_string(at) + "-" + std::to_string(dev), prompt, dev, rating, late, at};
        m_store->applyChange(change);
    }

    void end(int32_t dev, int64_t prompt, PromptEnd how, int64_t at)
    {
        DeviceChange change;
        change.at = at;
        change.durable = true;
        change.state = m_store->deviceState(dev);
        change.state.promptId = 0;
        change.endPrompt = {prompt, how};
        m_store->applyChange(change);
    }

    void readFacts()
    {
        std::map<int64_t, int> late;
        for (const StoredRating& r : m_store->ratings(0, INT64_MAX))
            late[r.row.promptId] += r.row.late;
        for (const PromptRecord& p : m_store->prompts(0, INT64_MAX)) {
            const Staff* staff = nullptr;
            for (const Staff& s : kStaff)
                if (p.duty.login == s.login)
                    staff = &s;
            ASSERT_TRUE(staff);
            m_facts.push_back({berlinDay(p.openedAt), p.dev, staff, p.end, p.rating, late[p.id]});
        }
    }

    static bool passes(const Fact& f, const ReportFilter& filter)
    {
        return (!filter.staffLogin || *filter.staffLogin == f.staff->login) &&
               (!filter.deptCode || *filter.deptCode == f.staff->dept) &&
               (!filter.branch || *filter.branch == f.staff->branch) && (!filter.dev || *filter.dev == f.dev) &&
               (filter.branches.empty() || std::count(filter.branches.begin(), filter.branches.end(), f.staff->branch));
    }

    static std::string keyOf(const Fact& f, ReportGrouping by)
    {
        switch (by) {
        case ReportGrouping::Staff:
            return f.staff->login;
        case ReportGrouping::Department:
            return f.staff->dept;
        case ReportGrouping::Branch:
            return f.staff->branch;
        case ReportGrouping::Device:
            return std::to_string(f.dev);
        case ReportGrouping::Day:
            return f.day.text();
        case ReportGrouping::Week: {
            LocalDate monday = f.day;
            while (monday.days() % 7 != 4) // 1970-01-05 was a Monday
                monday = monday.plusDays(-1);
            return monday.text();
        }
        case ReportGrouping::Month:
            return f.day.text().substr(0, 7);
        }
        return {};
    }

    std::map<std::string, RollupCounts> expected(const ReportQuery& q) const
    {
        std::map<std::string, RollupCounts> groups;
        for (const Fact& f : m_facts) {
            if (f.day < q.period.from || q.period.to < f.day || !passes(f, q.filter))
                continue;
            RollupCounts& c = groups[keyOf(f, q.by)];
            ++c.invitations;
            if (f.end == "rated")
                ++c.levels[{4, f.rating}];
            c.timeouts += f.end == "timeout";
            c.superseded += f.end == "superseded";
            c.late += f.late;
        }
        return groups;
    }

    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<Store> m_store;
    std::vector<Fact> m_facts;
};

struct Case
{
    const char* what;
    const char* from;
    const char* to;
    ReportGrouping by;
    ReportFilter filter;
};

const Case kCases[] = {
    {"March by staff", "2026-03-01", "2026-03-31", ReportGrouping::Staff, {}},
    {"days around the spring change", "2026-03-27", "2026-04-01", ReportGrouping::Day, {}},
    {"weeks from Monday", "2026-02-23", "2026-04-05", ReportGrouping::Week, {}},
    {"whole and partial months", "2026-02-27", "2026-10-26", ReportGrouping::Month, {}},
    {"partial month, whole month, partial month", "2026-02-27", "2026-04-01", ReportGrouping::Department, {}},
    {"days around the autumn change", "2026-10-24", "2026-10-26", ReportGrouping::Day, {}},
    {"a year by branch", "2026-01-01", "2026-12-31", ReportGrouping::Branch, {}},
    {"one day by device", "2026-03-29", "2026-03-29", ReportGrouping::Device, {}},
    {"department, then its staff", "2026-03-01", "2026-04-30", ReportGrouping::Staff, {{}, "D1", {}, {}}},
    {"nobody's department, then its staff", "2026-03-01", "2026-04-30", ReportGrouping::Staff, {{}, "", {}, {}}},
    {"a staff member's days", "2026-03-25", "2026-04-02", ReportGrouping::Day, {"zhao", {}, {}, {}}},
    {"a device's months", "2026-01-01", "2026-12-31", ReportGrouping::Month, {{}, {}, {}, 2}},
    {"branch and device", "2026-02-01", "2026-11-30", ReportGrouping::Week, {{}, {}, "B2", 3}},
    {"an account's branches", "2026-03-01", "2026-03-31", ReportGrouping::Department, {{}, {}, {}, {}, {"B2"}}},
    {"nothing there", "2025-01-01", "2025-12-31", ReportGrouping::Staff, {}},
};

TEST_P(ReportsTest, EveryGroupingAndFilterMatchesTheRawRows)
{
    ASSERT_GT(m_facts.size(), 150u);
    Reports reports(*m_store, LocalCalendar::load("Europe/Berlin"));
    // The cases above, and every grouping over the whole history without a filter and with each
    // one alone (an empty department and a branch without rows among them).
    std::vector<Case> cases(std::begin(kCases), std::end(kCases));
    const std::pair<const char*, ReportFilter> filters[] = {
        {"no filter", {}},
        {"staff", {"wang", {}, {}, {}}},
        {"department", {{}, "D2", {}, {}}},
        {"nobody's department", {{}, "", {}, {}}},
        {"branch", {{}, {}, "B1", {}}},
        {"a branch of nobody", {{}, {}, "B9", {}}},
        {"device", {{}, {}, {}, 3}},
        {"branches", {{}, {}, {}, {}, {"B1", "B2"}}},
    };
    for (const ReportGrouping by :
         {ReportGrouping::Staff, ReportGrouping::Department, ReportGrouping::Branch, ReportGrouping::Device,
          ReportGrouping::Day, ReportGrouping::Week, ReportGrouping::Month})
        for (const auto& [what, filter] : filters)
            cases.push_back({what, "2026-02-01", "2026-12-31", by, filter});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " by " + reportGroupingName(c.by));
        const ReportQuery query{{day(c.from), day(c.to)}, c.by, c.filter};
        const Report report = reports.run(query);
        const auto want = expected(query);
        std::map<std::string, RollupCounts> got;
        RollupCounts total;
        for (const ReportLine& line : report.rows) {
            got[line.key] = line.counts;
            total += line.counts;
        }
        EXPECT_EQ(got, want);
        RollupCounts wantTotal;
        for (const auto& [key, counts] : want)
            wantTotal += counts;
        EXPECT_EQ(report.total.counts, wantTotal);
        EXPECT_EQ(report.total.counts, total);
        std::vector<std::string> keys;
        for (const ReportLine& line : report.rows)
            keys.push_back(line.key);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
}

TEST_P(ReportsTest, RatesOfEachRowAndTheTotal)
{
    Reports reports(*m_store, LocalCalendar::load("Europe/Berlin"));
    const Report report = reports.run({{day("2026-03-01"), day("2026-03-31")}, ReportGrouping::Staff, {}});
    ASSERT_EQ(report.rows.size(), size_t(kStaffCount));
    for (const ReportLine& line : report.rows) {
        const RollupCounts& c = line.counts;
        const int64_t ratings = c.level(4, 1) + c.level(4, 2) + c.level(4, 3) + c.level(4, 4);
        SCOPED_TRACE(line.key);
        ASSERT_GT(ratings, 0);
        EXPECT_DOUBLE_EQ(*line.satisfactionRate(), double(c.level(4, 1) + c.level(4, 2)) / double(ratings));
        EXPECT_DOUBLE_EQ(*line.responseRate(), double(ratings) / double(c.invitations));
    }
    EXPECT_EQ(report.rows[0].key, "li");
    EXPECT_EQ(report.rows[0].label, "李娜");
    EXPECT_LT(*report.total.responseRate(), 1.0);

    const Report empty = reports.run({{day("2025-01-01"), day("2025-01-31")}, ReportGrouping::Staff, {}});
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_FALSE(empty.total.satisfactionRate());
    EXPECT_FALSE(empty.total.responseRate());
}

TEST_P(ReportsTest, DissatisfiedListIsEveryCountedLowestRatingOfThePeriodAndFilter)
{
    Reports reports(*m_store, LocalCalendar::load("Europe/Berlin"));
    for (const ReportFilter& filter : {ReportFilter{}, ReportFilter{{}, "D2", {}, {}}, ReportFilter{"li", {}, {}, 1},
                                       ReportFilter{{}, "", {}, {}}}) {
        const ReportQuery query{{day("2026-03-28"), day("2026-04-01")}, ReportGrouping::Staff, filter};
        const std::vector<PromptRecord> list = reports.dissatisfied(query);
        int64_t counted = 0;
        for (const auto& [key, counts] : expected(query))
            counted += counts.level(4, 4);
        EXPECT_EQ(int64_t(list.size()), counted);
        for (const PromptRecord& p : list) {
            EXPECT_EQ(p.rating, 4);
            EXPECT_EQ(p.end, "rated");
            EXPECT_TRUE(!filter.deptCode || p.duty.deptCode == *filter.deptCode);
        }
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                                   [](const PromptRecord& a, const PromptRecord& b) { return a.endedAt < b.endedAt; }));
    }
}

TEST_P(ReportsTest, NamedPeriodsAreTheSitesDaysWeeksAndMonths)
{
    Reports reports(*m_store, LocalCalendar::load("Europe/Berlin"));
    const struct
    {
        const char* name;
        int64_t now;
        const char* from;
        const char* to;
    } cases[] = {
        {"today", 1774823400000, "2026-03-30", "2026-03-30"},      // 2026-03-29 22:30Z, past midnight in Berlin
        {"this-week", 1775037600000, "2026-03-30", "2026-04-05"},  // a Wednesday
        {"this-week", 1775339999000, "2026-03-30", "2026-04-05"},  // the Sunday's last second
        {"this-month", 1774994400000, "2026-04-01", "2026-04-30"}, // April's first second, still March in UTC
        {"last-month", 1774994400000, "2026-03-01", "2026-03-31"},
        {"last-month", 1767225600000, "2025-12-01", "2025-12-31"}, // 2026-01-01 01:00 in Berlin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.now));
        ReportPeriod period;
        ASSERT_TRUE(reports.namedPeriod(c.name, c.now, period));
        EXPECT_EQ(period.from, day(c.from));
        EXPECT_EQ(period.to, day(c.to));
    }
    ReportPeriod period;
    EXPECT_FALSE(reports.namedPeriod("next-year", 0, period));
}

// Parses CSV with Python's own module, which is what spreadsheets' importers follow.
std::vector<std::vector<std::string>> parsedByPython(const std::string& csv)
{
    char path[] = "/tmp/vantrel-csv-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, csv.data(), csv.size()), ssize_t(csv.size()));
    close(fd);
    const std::string command =
        std::string("/usr/bin/python3 -c \"import csv,sys\n"
                    "raw=open(sys.argv[1],'rb').read()\n"
                    "assert raw.startswith(b'\\xef\\xbb\\xbf')\n"
                    "for row in csv.reader(open(sys.argv[1],encoding='utf-8-sig',newline='')):\n"
                    "    sys.stdout.write('\\x1e'.join(row)+'\\x1d')\" ") +
        path;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && !std::feof(pipe)) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
        out.append(buffer, n);
    }
    const int status = pipe ? pclose(pipe) : -1;
    unlink(path);
    EXPECT_EQ(status, 0) << "python's csv module refused the file";
    std::vector<std::vector<std::string>> rows;
    size_t start = 0;
    for (size_t end = out.find('\x1d'); end != std::string::npos; start = end + 1, end = out.find('\x1d', start)) {
        std::vector<std::string> row;
        const std::string line = out.substr(start, end - start);
        size_t cell = 0;
        for (size_t sep = line.find('\x1e');; sep = line.find('\x1e', cell)) {
            row.push_back(line.substr(cell, sep == std::string::npos ? std::string::npos : sep - cell));
            if (sep == std::string::npos)
                break;
            cell = sep + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(CsvWriter, QuotesWhatNeedsItAndDisarmsFormulas)
{
    const std::pair<std::string, std::string> cases[] = {
        {"李娜", "李娜"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=1+1", "'=1+1"},
        {"+86 138", "'+86 138"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd"},
        {"\rcmd", "\"'\rcmd\""},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const auto& [value, written] : cases)
        EXPECT_EQ(CsvWriter::cell(value), written) << value;
}

TEST_P(ReportsTest, CsvOfAReportAndOfTheRawRatingsParsesWithItsChineseIntact)
{
    const LocalCalendar berlin = LocalCalendar::load("Europe/Berlin");
    Reports reports(*m_store, berlin);
    const Report report = reports.run({{day("2026-03-01"), day("2026-03-31")}, ReportGrouping::Staff, {}});
    const auto rows = parsedByPython(ReportCsv::report(report));
    ASSERT_EQ(rows.size(), report.rows.size() + 2);
    EXPECT_EQ(rows[0][0], "员工");
    EXPECT_EQ(rows[0][3], "非常满意");
    EXPECT_EQ(rows[1][0], "li");
    EXPECT_EQ(rows[1][1], "李娜");
    EXPECT_EQ(rows[1][2], std::to_string(report.rows[0].counts.invitations));
    EXPECT_EQ(rows[2][0], "sun");
    EXPECT_EQ(rows[2][1], "'=孙二");
    EXPECT_EQ(rows.back()[0], "合计");
    EXPECT_EQ(rows.back()[2], std::to_string(report.total.counts.invitations));
    EXPECT_EQ(rows.back()[10], TableCell::percent(report.total.satisfactionRate()).text);

    const ReportQuery march29{{day("2026-03-29"), day("2026-03-29")}, ReportGrouping::Staff, {}};
    const std::vector<StoredRating> ratings =
        m_store->ratings(berlin.startOf(day("2026-03-29")), berlin.startOf(day("2026-03-30")));
    ASSERT_FALSE(ratings.empty());
    const auto raw = parsedByPython(ReportCsv::ratings(reports, march29));
    ASSERT_EQ(raw.size(), ratings.size() + 1);
    EXPECT_EQ(raw[0][0], "时间");
    std::set<std::string> levels;
    for (size_t i = 1; i < raw.size(); ++i) {
        ASSERT_EQ(raw[i].size(), 15u);
        EXPECT_EQ(raw[i][0].substr(0, 10), "2026-03-29");
        EXPECT_EQ(raw[i][1], ratings[i - 1].row.ratingId);
        levels.insert(raw[i][6]);
        const std::string& name = ratings[i - 1].duty.name;
        EXPECT_EQ(raw[i][10], name[0] == '=' ? "'" + name : name);
    }
    EXPECT_TRUE(levels.count("不满意") || levels.count("非常满意"));
}

TEST_P(ReportsTest, ARangeThatMixesScalesShowsEachOneApartAndStillAddsUp)
{
    Reports reports(*m_store, LocalCalendar::load("Europe/Berlin"));
    const ReportQuery october{{day("2026-10-01"), day("2026-10-31")}, ReportGrouping::Staff, {}};
    const Report before = reports.run(october);
    // From November the site rates on the national five levels: 基本满意 is satisfied, 不满意 and
    // 非常不满意 are bad.
    m_store->setSiteScale(5);
    const int64_t nov2 = 1793574000000; // 2026-11-02 00:00 CET
    int64_t at = nov2 + 9 * kHour;
    for (const int level : {1, 3, 4, 5, 5}) {
        rate(1, open(1, at, kStaff[0]), level, at + 5000, false, true);
        at += kHour;
    }
    EXPECT_EQ(reports.run(october).total.counts, before.total.counts);
    EXPECT_FALSE(before.mixed());

    const ReportQuery autumn{{day("2026-10-01"), day("2026-11-30")}, ReportGrouping::Staff, {}};
    const Report mixed = reports.run(autumn);
    ASSERT_TRUE(mixed.mixed());
    EXPECT_EQ(mixed.scales, (std::vector<const RatingScale*>{RatingScale::withLevels(4), RatingScale::withLevels(5)}));
    const RollupCounts& total = mixed.total.counts;
    const std::vector<int64_t> levels = mixed.perLevel(total);
    ASSERT_EQ(levels.size(), 9u);
    EXPECT_EQ(std::vector<int64_t>(levels.begin() + 4, levels.end()), (std::vector<int64_t>{1, 0, 1, 1, 2}));
    EXPECT_EQ(std::accumulate(levels.begin(), levels.end(), int64_t(0)), total.ratings());
    const int64_t satisfied4 = total.level(4, 1) + total.level(4, 2);
    EXPECT_DOUBLE_EQ(*mixed.total.satisfactionRate(), double(satisfied4 + 2) / double(total.ratings()));
    int64_t rows = 0;
    for (const ReportLine& line : mixed.rows)
        rows += line.counts.ratings();
    EXPECT_EQ(rows, total.ratings());

    const auto csv = parsedByPython(ReportCsv::report(mixed));
    EXPECT_EQ(
        std::vector<std::string>(csv[0].begin() + 3, csv[0].begin() + 12),
        (std::vector<std::string>{"非常满意（4级）", "满意（4级）", "一般（4级）", "不满意（4级）", "非常满意（5级）",
                                  "满意（5级）", "基本满意（5级）", "不满意（5级）", "非常不满意（5级）"}));
    EXPECT_EQ(csv.back()[15], TableCell::percent(mixed.total.satisfactionRate()).text);

    // The bad ratings of either scale; the names of the ratings' own scales in the raw export.
    const auto bad = reports.dissatisfied({{day("2026-11-02"), day("2026-11-02")}, ReportGrouping::Staff, {}});
    EXPECT_EQ(bad.size(), 3u);
    const auto raw = parsedByPython(
        ReportCsv::ratings(reports, {{day("2026-11-02"), day("2026-11-02")}, ReportGrouping::Staff, {}}));
    std::vector<std::string> names;
    for (size_t i = 1; i < raw.size(); ++i)
        names.push_back(raw[i][5] + raw[i][6]);
    EXPECT_EQ(names, (std::vector<std::string>{"1非常满意", "3基本满意", "4不满意", "5非常不满意", "5非常不满意"}));

    // A range without ratings is the site's scale alone.
    const Report empty = reports.run({{day("2025-01-01"), day("2025-01-31")}, ReportGrouping::Staff, {}});
    EXPECT_EQ(empty.scales, (std::vector<const RatingScale*>{RatingScale::withLevels(5)}));
}

// The single ratings of a filter, read a part at a time: every one that passes, once, in order.
TEST_P(ReportsTest, RatingsOfAFilterAreEveryPassingRatingInOrder)
{
    const LocalCalendar berlin = LocalCalendar::load("Europe/Berlin");
    Reports reports(*m_store, berlin);
    const std::vector<StoredRating> all = m_store->ratings(0, INT64_MAX);
    ASSERT_GT(all.size(), 50u);
    const std::pair<const char*, ReportFilter> filters[] = {
        {"none", {}},
        {"staff", {"zhao", {}, {}, {}}},
        {"nobody's department", {{}, "", {}, {}}},
        {"department and device", {{}, "D1", {}, 2}},
        {"branch", {{}, {}, "B2", {}}},
        {"branches", {{}, {}, {}, {}, {"B1"}}},
    };
    for (const auto& [what, filter] : filters) {
        SCOPED_TRACE(what);
        const ReportQuery query{{day("2026-02-01"), day("2026-12-31")}, ReportGrouping::Staff, filter};
        std::vector<std::string> got;
        reports.eachRating(query, [&](const StoredRating& r) { got.push_back(r.row.ratingId); });
        std::vector<std::string> want;
        for (const StoredRating& r : all) {
            const Staff* staff = nullptr;
            for (const Staff& s : kStaff)
                if (r.duty.login == s.login)
                    staff = &s;
            ASSERT_TRUE(staff);
            const Fact fact{berlinDay(r.row.at), r.row.dev, staff, "", 0, 0};
            if (passes(fact, filter))
                want.push_back(r.row.ratingId);
        }
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got, want);
    }
}

// Names beside the codes come from the lists that name them, not from what the roll-ups recorded.
TEST_P(ReportsTest, GroupsAreNamedByTheirLists)
{
    m_store->addCode(CodeList::Departments, {"D1", "公司业务部"}); // not the 对公业务部 the ratings recorded
    m_store->addCode(CodeList::Branches, {"B1", "城东支行"});
    m_store->addDevice({2, "二号窗口", "B1"});
    Reports reports(*m_store, LocalCalendar::load("Europe/Berlin"));
    const struct
    {
        ReportGrouping by;
        std::map<std::string, std::string> labels;
    } cases[] = {
        {ReportGrouping::Department, {{"", "（无部门）"}, {"D1", "公司业务部"}, {"D2", "个人业务部"}}},
        {ReportGrouping::Branch, {{"B1", "城东支行"}, {"B2", ""}}},
        {ReportGrouping::Device, {{"1", ""}, {"2", "二号窗口"}, {"3", ""}}},
        {ReportGrouping::Staff,
         {{"li", "李娜"}, {"sun", "=孙二"}, {"wang", "王芳"}, {"zhao", "赵磊"}, {"zhou", "周洁"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(reportGroupingName(c.by));
        std::map<std::string, std::string> labels;
        for (const ReportLine& line : reports.run({{day("2026-03-01"), day("2026-03-31")}, c.by, {}}).rows)
            labels[line.key] = line.label;
        EXPECT_EQ(labels, c.labels);
    }
}

// An .xlsx read back by openpyxl, as a spreadsheet reads it: per sheet its name, frozen cell and
// rows, each cell written as Python's repr of its value (so that a number is 3 and not '3').
std::string readByOpenpyxl(const std::string& path)
{
    const std::string command = std::string("/usr/bin/python3 -c \"import openpyxl,sys\n"
                                            "for s in openpyxl.load_workbook(sys.argv[1]).worksheets:\n"
                                            "    print(s.title, s.freeze_panes)\n"
                                            "    for row in s.iter_rows(values_only=True): print(repr(row))\" ") +
                                path;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && !std::feof(pipe))
        out.append(buffer, std::fread(buffer, 1, sizeof buffer, pipe));
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << "openpyxl refused the file";
    return out;
}

TEST(XlsxWriter, TypedCellsAndRowsBeyondASheetOnAFurtherOne)
{
    char path[] = "/tmp/vantrel-xlsx-XXXXXX.xlsx"; // openpyxl goes by the name's ending
    ASSERT_GE(mkstemps(path, 5), 0);
    {
        XlsxWriter xlsx(path, "明细", {TableCell::time("时间"), TableCell::of("姓名"), TableCell::of("评价")}, 3);
        xlsx.row({TableCell::time("2026-12-16 09:00:05"), TableCell::of("=李娜"), TableCell::integer(1)});
        xlsx.row({TableCell::date("2026-12-17"), TableCell::of(""), TableCell::percent(0.75)});
        xlsx.row({TableCell::time("not a time"), TableCell::of("王芳"), TableCell::integer(4)});
        xlsx.finish();
        EXPECT_EQ(xlsx.sheets(), 2);
    }
    EXPECT_EQ(readByOpenpyxl(path), "明细 A2\n"
                                    "('时间', '姓名', '评价')\n"
                                    "(datetime.datetime(2026, 12, 16, 9, 0, 5), '=李娜', 1)\n"
                                    "(datetime.datetime(2026, 12, 17, 0, 0), None, 0.75)\n"
                                    "明细 (2) A2\n"
                                    "('时间', '姓名', '评价')\n"
                                    "('not a time', '王芳', 4)\n");
    unlink(path);
}

TEST_P(ReportsTest, XlsxOfTheRatingsIsTheCsvsRowsOverSheets)
{
    const LocalCalendar berlin = LocalCalendar::load("Europe/Berlin");
    Reports reports(*m_store, berlin);
    const ReportQuery query{{day("2026-03-01"), day("2026-03-31")}, ReportGrouping::Staff, {{}, "D1", {}, {}}};
    const auto csv = parsedByPython(ReportCsv::ratings(reports, query));
    char path[] = "/tmp/vantrel-xlsx-XXXXXX.xlsx"; // openpyxl goes by the name's ending
    ASSERT_GE(mkstemps(path, 5), 0);
    EXPECT_EQ(ReportXlsx::ratings(reports, query, path, 11), int64_t(csv.size() - 1));
    const std::string read = readByOpenpyxl(path);
    unlink(path);
    // Ten ratings a sheet after its headings; the ids in the CSV's order.
    size_t sheets = 0;
    for (size_t at = read.find("评价明细"); at != std::string::npos; at = read.find("评价明细", at + 1))
        ++sheets;
    EXPECT_EQ(sheets, (csv.size() - 1 + 9) / 10);
    size_t from = 0;
    for (size_t i = 1; i < csv.size(); ++i) {
        const size_t at = read.find("'" + csv[i][1] + "'", from);
        ASSERT_NE(at, std::string::npos) << csv[i][1];
        from = at;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ReportsTest, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
