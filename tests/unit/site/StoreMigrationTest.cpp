// Databases that earlier vantrel-sites made (fixtures/README.md), opened by this one: each comes
// out with the schema that this build's migrations make from nothing, keeps every row, and the
// store carries on in it.

#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

namespace {

// When the fixtures were filled: 2026-12-16 09:00 in Asia/Shanghai.
constexpr int64_t kAt = 1797382800000;
constexpr int32_t kDay = 20261216;

// Builds the path "<backend>-<version>.sql" in the VANTREL_STORE_FIXTURES folder, for example
// "sqlite-6.sql", and returns the whole file. It is read in binary mode so that no byte is
// changed. A missing file throws, and SetUp turns that into a test failure that names the backend
// and the version.
std::string fixture(const std::string& backend, int version)
{
    const std::string path =
        std::string(VANTREL_STORE_FIXTURES) + "/" + backend + "-" + std::to_string(version) + ".sql";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("no fixture " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The photo that the fixtures' staff member zhangsan has: NUL and high bytes.
std::string photo()
{
    // Four fixed leading bytes are followed by 600 computed bytes, (i*7+3) & 0xff, so the photo is
    // 604 bytes long. For i=36 the byte is 255, and for i=219 it is 1536 & 0xff = 0, so the bytes
    // include both a NUL and high bytes.
    std::string bytes = "\xff\xd8\xff\xe0";
    for (int i = 0; i < 600; ++i)
        bytes += char((i * 7 + 3) & 0xff);
    return bytes;
}

// These helpers turn the store's structs into tuples so that a single EXPECT_EQ compares every
// listed field and prints both sides on a mismatch. Fields that are not listed are not compared.
auto staffFields(const StaffMember& m)
{
    return std::make_tuple(m.id, m.login, m.workNo, m.name, m.deptCode, m.deptName, m.branch, m.star, m.enabled,
                           m.passwordHash, m.sex, m.phone, m.addedAt, m.hasPhoto);
}

auto dutyFields(const std::optional<DutySnapshot>& d)
{
    // Both arms of the conditional must give the same tuple type. A missing snapshot therefore
    // becomes six empty strings and -1 for the star, so two states without a duty compare equal.
    return d ? std::make_tuple(d->login, d->workNo, d->name, d->deptCode, d->deptName, d->branch, d->star)
             : std::make_tuple(std::string(), std::string(), std::string(), std::string(), std::string(), std::string(),
                               -1);
}

auto stateFields(const DeviceState& s)
{
    // The duty snapshot is nested as its own tuple through dutyFields, so a state with no duty is
    // compared by its mapped fields.
    return std::make_tuple(s.dev, dutyFields(s.duty), s.paused, s.screen, s.notice, s.noticeUntil, s.promptId,
                           s.waitSeconds, s.deadline, s.lastRating, s.lastRatingAt, s.updatedAt);
}

auto promptFields(const PromptRecord& p)
{
    // Of the prompt's duty snapshot, only the login, the name and the branch are compared.
    return std::make_tuple(p.id, p.dev, p.duty.login, p.duty.name, p.duty.branch, p.openedAt, p.deadline, p.end,
                           p.endedAt, p.rating, p.localDay);
}

auto countFields(const RollupCounts& c)
{
    return std::make_tuple(c.invitations, c.levels, c.timeouts, c.superseded, c.late);
}

// A backend, and the schema version of the fixture made for it.
class StoreMigration : public testing::TestWithParam<std::tuple<std::string, int>>
{
protected:
    // The fixture is only loaded here, not opened. Any migration runs later, when a test calls
    // open(). A fatal failure in SetUp keeps gtest from running the test body.
    void SetUp() override
    {
        try {
            m_db = TestDatabase::make(backend());
            m_db->load(fixture(backend(), version()));
        } catch (const std::exception& e) {
            FAIL() << "no " << backend() << " database of schema " << version() << " for the test: " << e.what();
        }
    }

    const std::string& backend() const { return std::get<0>(GetParam()); }
    int version() const { return std::get<1>(GetParam()); }
    // Passes create=false so that the store must find the loaded database rather than make a new
    // one. The time zone is fixed so that local days worked out from kAt match kDay. Each call
    // runs whatever migrations the database still lacks.
    std::unique_ptr<Store> open()
    {
        StoreOptions options = m_db->options(false);
        options.timeZone = "Asia/Shanghai";
        return openStore(options);
    }

    std::unique_ptr<TestDatabase> m_db;
};

TEST_P(StoreMigration, OpensWithTheSchemaThatTheMigrationsMakeFromNothing)
{
    // This first open migrates the fixture in place. The store it returns is dropped at once; only
    // the schema it left behind is checked.
    open();
    // The fresh database is opened with create left at true, so its schema comes only from running
    // every migration on nothing.
    const std::unique_ptr<TestDatabase> fresh = TestDatabase::make(backend());
    fresh->open();
    const std::vector<std::string> expected = fresh->describeSchema();
    // Over 40 lines guards against two near-empty descriptions comparing equal.
    ASSERT_GT(expected.size(), 40u);
    EXPECT_EQ(m_db->describeSchema(), expected);
    // Opened once more, a database of the newest schema is left as it is.
    open();
    EXPECT_EQ(m_db->describeSchema(), expected);
}

TEST_P(StoreMigration, KeepsEveryRowAndTheRollupsOfItsPrompts)
{
    const std::unique_ptr<Store> store = open();

    const std::vector<StaffMember> staff = store->listStaff();
    // listStaff gives id 2 before id 1, so the expected order here is not by id.
    ASSERT_EQ(staff.size(), 2u);
    // The added times are one hour before kAt here and one day before kAt in the next check.
    EXPECT_EQ(staffFields(staff[0]), staffFields({2, "lisi", "A002", "李四", "D02", "个人业务部", "B02", 3, false, "",
                                                  "女", "", kAt - 3'600'000, false}));
    EXPECT_EQ(staffFields(staff[1]), staffFields({1, "zhangsan", "A001", "张三", "D01", "对公业务部", "B01", 4, true,
                                                  "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$zhangsan", "男", "13800000000",
                                                  kAt - 86'400'000, true}));
    EXPECT_EQ(store->photoByWorkNo("A001"), photo());
    EXPECT_EQ(store->photoByWorkNo("A002"), std::nullopt);

    const std::vector<Device> devices = store->listDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(std::make_tuple(devices[1].dev, devices[1].name, devices[1].branch, devices[1].addedAt),
              std::make_tuple(8, std::string("8号窗口"), std::string("B02"), kAt - 7'100'000));
    // The session is used 100 seconds after kAt, with a one-hour span, and gives device 7.
    EXPECT_EQ(store->useSession("session-7", kAt + 100'000, 3'600'000), 7);
    // Devices and sessions from before device keys stay keyless until their terminal is paired.
    EXPECT_TRUE(devices[0].terminalKey.empty() && devices[1].terminalKey.empty());
    EXPECT_TRUE(store->useDeviceSession("session-7", kAt + 100'000, 3'600'000)->macKey.empty());
    EXPECT_EQ(store->findPageToken("token-7")->revoked, false);
    EXPECT_EQ(store->findPageToken("token-8a")->revoked, true);
    // Redeeming the pair code gives device 8.
    EXPECT_EQ(store->redeemPairCode("code-8", "token-8", kAt + 100'000), 8);

    const DutySnapshot zhang{"zhangsan", "A001", "张三", "D01", "对公业务部", "B01", 4};
    const DutySnapshot li{"lisi", "A002", "李四", "D02", "个人业务部", "B02", 3};
    // Fields that are not set keep DeviceState's defaults, so the expected state has no pause and
    // no notice.
    DeviceState rating;
    rating.dev = 7;
    rating.duty = zhang;
    rating.screen = "rating";
    rating.promptId = 4;
    rating.waitSeconds = 30;
    rating.deadline = kAt + 100'000;
    rating.lastRating = 3;
    rating.lastRatingAt = kAt + 51'000;
    rating.updatedAt = kAt + 70'000;
    EXPECT_EQ(stateFields(store->deviceState(7)), stateFields(rating));
    // The pause sign's notice ("请稍候") had no end: migration 7 ends such notices.
    DeviceState paused;
    paused.dev = 8;
    paused.duty = li;
    paused.paused = true;
    paused.screen = "paused";
    paused.updatedAt = kAt + 80'000;
    // The notice and its end are expected at their defaults after the migration.
    EXPECT_EQ(stateFields(store->deviceState(8)), stateFields(paused));

    // The range 0 to kAt*2 takes in every prompt.
    const std::vector<PromptRecord> prompts = store->prompts(0, kAt * 2);
    // Each entry holds: id, opened, deadline, end, ended at, rating. Every deadline is the opening
    // time plus 30 seconds, matching waitSeconds 30. Prompt 4 is still open, so its end is empty
    // and its ended time and rating are 0.
    const std::vector<std::tuple<int64_t, int64_t, int64_t, std::string, int64_t, int>> ends = {
        {1, kAt + 10'000, kAt + 40'000, "rated", kAt + 15'000, 1},
        {2, kAt + 20'000, kAt + 50'000, "timeout", kAt + 50'000, 0},
        {3, kAt + 60'000, kAt + 90'000, "superseded", kAt + 61'000, 0},
        {4, kAt + 70'000, kAt + 100'000, "", 0, 0},
    };
    ASSERT_EQ(prompts.size(), ends.size());
    for (size_t i = 0; i < ends.size(); ++i) {
        const auto& [id, opened, deadline, end, ended, rating] = ends[i];
        EXPECT_EQ(promptFields(prompts[i]),
                  std::make_tuple(id, 7, std::string("zhangsan"), std::string("张三"), std::string("B01"), opened,
                                  deadline, end, ended, rating, kDay));
    }
    const std::optional<RatingRow> late = store->findRating("r-2");
    ASSERT_TRUE(late);
    // The rating came at kAt+51'000, after prompt 2's deadline at kAt+50'000, so it is late. It is
    // the same instant as device 7's lastRatingAt.
    EXPECT_EQ(std::make_tuple(late->promptId, late->rating, late->late, late->at),
              std::make_tuple(int64_t(2), 3, true, kAt + 51'000));
    EXPECT_EQ(store->ratings(0, kAt * 2).size(), 2u);
    EXPECT_EQ(store->callEventCount(), 3);
    // Only prompt 4 is still open, and its deadline kAt+100'000 lies before kAt+100'001. So the
    // only due pair is device 7 with prompt 4.
    EXPECT_EQ(store->promptsDueBefore(kAt + 100'001), (std::vector<std::pair<int32_t, int64_t>>{{7, 4}}));

    // Stored as the prompts ended (schema 6), or counted from them when the roll-ups came (2).
    const std::vector<RollupRow> daily = store->rollupReport(RollupTable::Daily, kDay, kDay, RollupColumn::Staff, {});
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(std::make_tuple(daily[0].key, daily[0].label),
              std::make_tuple(std::string("zhangsan"), std::string("张三")));
    RollupCounts counts;
    // Four invitations come from the four prompts. The one level entry is prompt 1's rating of 1.
    // The timeout is prompt 2 and the superseded prompt is prompt 3. The late rating of 3 adds
    // only to late, not to the levels.
    counts.invitations = 4;
    counts.levels[{4, 1}] = 1;
    counts.timeouts = 1;
    counts.superseded = 1;
    counts.late = 1;
    EXPECT_EQ(countFields(daily[0].counts), countFields(counts));
    const std::vector<RollupRow> monthly =
        store->rollupReport(RollupTable::Monthly, kDay / 100, kDay / 100, RollupColumn::Staff, {});
    ASSERT_EQ(monthly.size(), 1u);
    EXPECT_EQ(countFields(monthly[0].counts), countFields(counts));

    // Everything from before the scales is of the four levels, and so is the site from then on.
    EXPECT_EQ(store->siteScale(), 4);
    for (const PromptRecord& p : prompts)
        EXPECT_EQ(p.scale, 4);
    for (const StoredRating& r : store->ratings(0, kAt * 2))
        EXPECT_EQ(r.row.scale, 4);
    EXPECT_EQ(std::make_pair(store->deviceState(7).promptScale, store->deviceState(7).lastRatingScale),
              std::make_pair(4, 4));
}

TEST_P(StoreMigration, CarriesOnWhereTheEarlierSiteLeftOff)
{
    // Each step below writes through the migrated store, and then the IDs and the roll-ups are
    // checked to follow on from the fixture's rows.
    const std::unique_ptr<Store> store = open();
    // The open prompt is rated; the next prompt and staff member are numbered after the old ones.
    DeviceChange rated;
    // The rating comes at kAt+75'000, before prompt 4's deadline at kAt+100'000. The row therefore
    // carries late as false.
    rated.at = kAt + 75'000;
    rated.durable = true;
    rated.state = store->deviceState(7);
    rated.state.promptId = 0;
    rated.state.screen = "thanks";
    rated.endPrompt = {4, PromptEnd::Rated};
    rated.rating = RatingRow{"r-4", 4, 7, 2, false, kAt + 75'000};
    store->applyChange(rated);
    DeviceChange next;
    next.at = kAt + 80'000;
    next.state = store->deviceState(7);
    next.state.screen = "rating";
    next.openPrompt = true;
    // The fixture holds prompts 1 to 4, so the new prompt gets id 5.
    EXPECT_EQ(store->applyChange(next).promptId, 5);
    // The staff member is passed with id 0, and the store assigns 3, after the fixture's ids 1 and
    // 2.
    store->addStaff({0, "wangwu", "A003", "王五", "D01", "对公业务部", "B01", 0, true, "", "", "", kAt, false}, "");
    EXPECT_EQ(store->findStaff("wangwu")->id, 3);
    store->appendCallEvents({{kAt + 80'000, 7, "Appraise", "zhangsan", "{}", 0, ""}});
    // The call events go from the fixture's three to four.
    EXPECT_EQ(store->callEventCount(), 4);

    const std::vector<RollupRow> daily = store->rollupReport(RollupTable::Daily, kDay, kDay, RollupColumn::Day, {});
    ASSERT_EQ(daily.size(), 1u);
    // Five invitations: the fixture's four prompts plus prompt 5. The level-2 entry on the
    // four-level scale comes from the new rating.
    EXPECT_EQ(daily[0].counts.invitations, 5);
    EXPECT_EQ(daily[0].counts.level(4, 2), 1);
    // The stored roll-up must equal the report counted straight from the prompts for the same day.
    EXPECT_EQ(countFields(daily[0].counts),
              countFields(store->rawReport(kDay, kDay, RollupColumn::Day, {}).at(0).counts));
}

TEST_P(StoreMigration, TellsEveryDepartmentCodeOfTwoNamesAndKeepsTheNameOfTheMemberAddedLast)
{
    // lisi has D02 as 个人业务部; a member added after has it as 公司业务部.
    m_db->load(std::string("INSERT INTO ") + (backend() == "postgres" ? "public." : "") +
               "staff (id, login, work_no, name, dept_code, dept_name, branch, added_at) VALUES "
               "(3, 'wangwu', 'A003', '王五', 'D02', '公司业务部', 'B02', 0);");
    StoreOptions options = m_db->options(false);
    options.timeZone = "Asia/Shanghai";
    std::vector<std::string> notes;
    // Every message the store reports while opening is collected in order, so the test can check
    // that exactly one note is given.
    options.note = [&](const std::string& text) { notes.push_back(text); };
    const std::unique_ptr<Store> store = openStore(options);
    EXPECT_EQ(notes,
              std::vector<std::string>{"department D02 had the names 个人业务部, 公司业务部; it keeps 公司业务部 "
                                       "(of the member added last), which its staff now carry"});
    // Each department code ends up with a single name, the one the note says was kept.
    EXPECT_EQ(store->listCodes(CodeList::Departments),
              (std::vector<NamedCode>{{"D01", "对公业务部"}, {"D02", "公司业务部"}}));
    EXPECT_EQ(store->findStaff("lisi")->deptName, "公司业务部");
    // Branches have codes but no names here.
    EXPECT_EQ(store->listCodes(CodeList::Branches), (std::vector<NamedCode>{{"B01", ""}, {"B02", ""}}));
    // The prompts keep the names they were opened with.
    EXPECT_EQ(store->findPrompt(4)->duty.deptName, "对公业务部");
    // Once the names are unified, opening again finds nothing to report.
    notes.clear();
    openStore(options);
    EXPECT_TRUE(notes.empty()) << "told again";
}

// Two backends by two schema versions make four cases, named for example "sqlite_schema2" and
// "postgres_schema6".
INSTANTIATE_TEST_SUITE_P(Fixtures, StoreMigration,
                         testing::Combine(testing::Values("sqlite", "postgres"), testing::Values(2, 6)),
                         [](const testing::TestParamInfo<std::tuple<std::string, int>>& info) {
                             return std::get<0>(info.param) + "_schema" + std::to_string(std::get<1>(info.param));
                         });

// What came with schema 6: the manager's accounts and their branches, the pages' presence and the
// failed logins.
class StoreMigrationOfSchema6 : public StoreMigration
{
};

// Only fixtures of schema 6 hold admin accounts, an audit log and page presence.
TEST_P(StoreMigrationOfSchema6, KeepsAccountsPresenceAndFailedLogins)
{
    const std::unique_ptr<Store> store = open();
    const std::vector<AdminAccount> accounts = store->listAdminAccounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(std::make_tuple(accounts[0].name, accounts[0].role, accounts[0].enabled, accounts[0].passwordHash,
                              accounts[0].branches),
              std::make_tuple(std::string("wang"), AdminRole::Admin, true, std::string("$argon2id$wang"),
                              std::vector<std::string>{"B01", "B02"}));
    // The second account has no branches at all.
    EXPECT_EQ(accounts[1].branches, std::vector<std::string>{});
    const std::optional<AdminSession> session = store->useAdminSession("session-hash-wang", kAt + 1000, 3'600'000);
    ASSERT_TRUE(session);
    EXPECT_EQ(std::make_tuple(session->name, session->role, session->csrfToken, session->branches),
              std::make_tuple(std::string("wang"), AdminRole::Admin, std::string("csrf-wang"),
                              std::vector<std::string>{"B01", "B02"}));
    const std::vector<AuditEntry> audit = store->auditLog(0, 10);
    ASSERT_EQ(audit.size(), 2u);
    // The fixture's two audit entries come back with id 2 first, so the log lists the newest
    // first.
    EXPECT_EQ(std::make_tuple(audit[0].id, audit[0].action, audit[0].detail),
              std::make_tuple(int64_t(2), std::string("staff_disable"), std::string("lisi")));
    EXPECT_TRUE(store->pagePresent(7));
    EXPECT_FALSE(store->pagePresent(8));
    // The failures of the old throttle go with its table; the new one starts empty.
    EXPECT_FALSE(store->loginAttempts("staff", "10.0.0.7"));
    // The throttle's table starts empty, so the replacement succeeds with no earlier row.
    EXPECT_TRUE(store->replaceLoginAttempts("staff", "k", std::nullopt, {1, kAt}, 0));
    store->appendAudit({0, kAt + 10, "wang", "10.0.0.9", "logout", ""});
    // The new audit entry takes id 3, after the fixture's 2, and comes first in the log.
    EXPECT_EQ(store->auditLog(0, 1).at(0).id, 3);
}

// Only schema 6 is used here. The cases are named just by their backend.
INSTANTIATE_TEST_SUITE_P(Fixtures, StoreMigrationOfSchema6,
                         testing::Combine(testing::Values("sqlite", "postgres"), testing::Values(6)),
                         [](const testing::TestParamInfo<std::tuple<std::string, int>>& info) {
                             return std::get<0>(info.param);
                         });

} // namespace
