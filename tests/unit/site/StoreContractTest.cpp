// The Store's contract, the same cases against every backend.

#include "TestDatabase.h"

#include "common/Clock.h"
#include "common/Recorder.h"
#include "device/CallLog.h"
#include "device/DeviceService.h"
#include "staff/LoginThrottle.h"
#include "staff/StaffLogin.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace {

// Builds a member with every stored field filled, so a round trip through the store checks each
// column and not just the defaults. The password hash ends with the login, so no two members share
// a hash and a hash written to the wrong row would show up in a comparison.
StaffMember member(const std::string& login, const std::string& workNo, const std::string& name = "张三")
{
    StaffMember m;
    m.login = login;
    m.workNo = workNo;
    m.name = name;
    m.deptCode = "D01";
    m.deptName = "对公业务部";
    m.branch = "B01";
    m.star = 4;
    m.enabled = true;
    m.passwordHash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$" + login;
    m.sex = "男";
    m.phone = "13800000000";
    // A fixed time, so a member read back compares equal to the one built here.
    m.addedAt = 1'700'000'000'000;
    return m;
}

// Everything but the id, which the store gives, and the photo flag, which the photo decides.
auto staffFields(const StaffMember& m)
{
    // Comparing tuples checks every field at once, and gtest prints both sides of a tuple when
    // they differ. Anything added to StaffMember stays unchecked until it is added to this tuple.
    return std::make_tuple(m.login, m.workNo, m.name, m.deptCode, m.deptName, m.branch, m.star, m.enabled,
                           m.passwordHash, m.sex, m.phone, m.addedAt);
}

// A snapshot of the whole directory in listStaff order. A test takes one before a refused change
// and one after it: a change that wrote even one field, or one row, gives a different vector.
std::vector<decltype(staffFields(StaffMember{}))> directory(Store& store)
{
    std::vector<decltype(staffFields(StaffMember{}))> rows;
    for (const StaffMember& m : store.listStaff())
        rows.push_back(staffFields(m));
    return rows;
}

// Fields follow the aggregate order login, workNo, name, deptCode, deptName, branch, star. The
// star is 5 here, while the prompt tests expect a stored prompt's duty to carry star 0.
DutySnapshot duty(const std::string& login)
{
    return {login, "W-" + login, "王芳", "D02", "个人业务部", "B07", 5};
}

auto dutyFields(const DutySnapshot& d)
{
    return std::make_tuple(d.login, d.workNo, d.name, d.deptCode, d.deptName, d.branch, d.star);
}

// The duty is compared as an optional tuple, so "nobody on duty" and "somebody on duty" differ
// even when the other fields match. Fields left out of this tuple, such as promptScale, are not
// compared by tests that use it.
auto stateFields(const DeviceState& s)
{
    std::optional<decltype(dutyFields(DutySnapshot{}))> onDuty;
    if (s.duty)
        onDuty = dutyFields(*s.duty);
    return std::make_tuple(s.dev, onDuty, s.paused, s.screen, s.notice, s.noticeUntil, s.promptId, s.waitSeconds,
                           s.deadline, s.lastRating, s.lastRatingAt, s.updatedAt);
}

// A photo that a text column would mangle: NUL and high bytes, larger than a page.
std::string binaryPhoto(char seed)
{
    // The loop appends 70,000 bytes of (i*7 + seed) & 0xff. For example, seed 1 starts 1, 8, 15.
    // This cycles through every byte value, NUL included, and a different seed gives different
    // bytes, so a photo saved under the wrong member fails the byte-for-byte comparison.
    std::string photo = "\xff\xd8\xff\xe0";
    for (int i = 0; i < 70'000; ++i)
        photo += char((i * 7 + seed) & 0xff);
    return photo;
}

// The customer is asked: a prompt opens on dev with the staff member login on duty.
int64_t openPrompt(Store& store, int32_t dev, int64_t at, int64_t deadline, const std::string& login = "wangfang")
{
    // Starts from the stored state so that fields the caller does not set carry over. This change
    // is not marked durable, unlike the changes that end prompts.
    DeviceChange change;
    change.at = at;
    change.state = store.deviceState(dev);
    change.state.duty = duty(login);
    change.state.screen = "rating";
    change.state.waitSeconds = 30;
    change.state.deadline = deadline;
    // The store assigns the prompt's id; the caller reads it from the state that applyChange
    // returns.
    change.openPrompt = true;
    return store.applyChange(change).promptId;
}

// Only builds the change and does not apply it, so a caller can alter the end kind, drop the end,
// or change the scale before applying it. The rating takes its scale from the prompt's scale as
// the device state holds it.
DeviceChange ratingChange(Store& store, int32_t dev, int64_t promptId, int rating, const std::string& id, int64_t at)
{
    DeviceChange change;
    change.at = at;
    change.durable = true;
    change.state = store.deviceState(dev);
    // Clearing promptId and deadline closes the prompt on the device's state, while endPrompt
    // records the end on the prompt itself. The tests check both.
    change.state.promptId = 0;
    change.state.deadline = 0;
    change.state.screen = "thanks";
    change.state.lastRating = rating;
    change.state.lastRatingScale = change.state.promptScale;
    change.state.lastRatingAt = at;
    change.endPrompt = {promptId, PromptEnd::Rated};
    change.rating = RatingRow{id, promptId, dev, rating, false, at, change.state.promptScale};
    return change;
}

// Ends a prompt with the given kind and puts the screen back to idle. The deadline stays as it
// was, so a test of due prompts depends on the end record and not on the deadline.
void endPrompt(Store& store, int32_t dev, int64_t promptId, PromptEnd end, int64_t at)
{
    DeviceChange change;
    change.at = at;
    change.durable = true;
    change.state = store.deviceState(dev);
    change.state.promptId = 0;
    change.state.screen = "idle";
    change.endPrompt = {promptId, end};
    store.applyChange(change);
}

// The parameter names the backend, and every TEST_P below runs once for each value passed to
// INSTANTIATE_TEST_SUITE_P. A FAIL in SetUp is fatal, so gtest skips the test body when no
// database of that backend can be opened.
class StoreContract : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        try {
            // The database object outlives every Store opened on it, and tests open more instances
            // of it through m_db.
            m_db = TestDatabase::make(GetParam());
            m_store = m_db->open();
        } catch (const std::exception& e) {
            FAIL() << "no " << GetParam() << " database for the test: " << e.what();
        }
    }

    Store& store() { return *m_store; }
    // The old store goes before the new one opens. What the test reads afterwards then comes from
    // the database and not from the first instance.
    void reopen()
    {
        m_store.reset();
        m_store = m_db->open();
    }

    std::unique_ptr<TestDatabase> m_db;
    // Declared after m_db, so the Store is destroyed before the database it was opened on.
    std::unique_ptr<Store> m_store;
};

// --- staff directory

TEST_P(StoreContract, StaffMemberComesBackAsAdded)
{
    // A non-empty photo is what makes hasPhoto true. The id is compared only as positive, because
    // the store assigns it.
    const StaffMember m = member("zhangsan", "A001", "张三丰");
    store().addStaff(m, binaryPhoto(1));
    const std::optional<StaffMember> found = store().findStaff("zhangsan");
    ASSERT_TRUE(found);
    EXPECT_GT(found->id, 0);
    EXPECT_EQ(staffFields(*found), staffFields(m));
    EXPECT_TRUE(found->hasPhoto);
    EXPECT_FALSE(store().findStaff("lisi"));
}

TEST_P(StoreContract, StaffListIsInLoginOrder)
{
    const char* logins[] = {"wang", "li", "zhao", "an"};
    // The logins are added out of order and the list must come back sorted. The work numbers A000
    // to A003 differ so that no add conflicts.
    for (int i = 0; i < 4; ++i)
        store().addStaff(member(logins[i], "A00" + std::to_string(i)), "");
    std::vector<std::string> listed;
    for (const StaffMember& m : store().listStaff())
        listed.push_back(m.login);
    EXPECT_EQ(listed, (std::vector<std::string>{"an", "li", "wang", "zhao"}));
}

TEST_P(StoreContract, AddingATakenLoginOrWorkNumberIsAConflict)
{
    store().addStaff(member("zhangsan", "A001"), "");
    const struct
    {
        const char* what;
        StaffMember second;
    } cases[] = {
        {"the same login", member("zhangsan", "A002")},
        {"the same work number", member("lisi", "A001")},
    };
    // Each refused add is checked against a count of one, so a half-written row of the second
    // member would also fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(store().addStaff(c.second, ""), StoreConflict);
        EXPECT_EQ(store().listStaff().size(), 1u);
    }
}

TEST_P(StoreContract, UpdateKeepsThePasswordHashUnlessOneIsGiven)
{
    const struct
    {
        const char* login;
        std::string hash;
        std::string expected;
    } cases[] = {
        {"kept", "", "old-hash"},
        {"replaced", "new-hash", "new-hash"},
    };
    // The counter gives the two members A101 and A102, so the second add does not collide with the
    // first.
    int workNo = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        StaffMember m = member(c.login, "A10" + std::to_string(++workNo));
        m.passwordHash = "old-hash";
        store().addStaff(m, "");
        // Edits the row as stored, so the update carries the id the store assigned.
        StaffMember changed = *store().findStaff(c.login);
        changed.name = "李四";
        changed.deptCode = "D09";
        changed.deptName = "公司业务部";
        changed.branch = "B02";
        changed.star = 1;
        changed.enabled = false;
        changed.sex = "女";
        changed.phone = "010-1234";
        // An empty hash means "keep the old one"; a non-empty hash replaces it, as the two cases
        // expect.
        changed.passwordHash = c.hash;
        // std::nullopt for the photo leaves the photo as it is; see the photo test further down.
        store().updateStaff(changed, std::nullopt);
        StaffMember expected = changed;
        expected.passwordHash = c.expected;
        EXPECT_EQ(staffFields(*store().findStaff(c.login)), staffFields(expected));
    }
}

TEST_P(StoreContract, ChangingAnUnknownLoginIsAConflict)
{
    store().addStaff(member("zhangsan", "A001"), "");
    // Each change names a login that does not exist. None of them may create a row, which the last
    // check confirms.
    const std::pair<const char*, std::function<void(Store&)>> cases[] = {
        {"updateStaff", [](Store& s) { s.updateStaff(member("ghost", "G001"), std::nullopt); }},
        {"setPasswordHash", [](Store& s) { s.setPasswordHash("ghost", "hash"); }},
        {"setEnabled", [](Store& s) { s.setEnabled("ghost", false); }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(change(store()), StoreConflict);
    }
    EXPECT_FALSE(store().findStaff("ghost"));
}

TEST_P(StoreContract, DisableEnableAndNewPasswordTouchOnlyTheirField)
{
    const StaffMember m = member("zhangsan", "A001");
    store().addStaff(m, "");
    // Disabling, then enabling and setting a hash, must leave every other field exactly as it was
    // added.
    store().setEnabled("zhangsan", false);
    StaffMember expected = m;
    expected.enabled = false;
    EXPECT_EQ(staffFields(*store().findStaff("zhangsan")), staffFields(expected));
    store().setEnabled("zhangsan", true);
    store().setPasswordHash("zhangsan", "another-hash");
    expected.enabled = true;
    expected.passwordHash = "another-hash";
    EXPECT_EQ(staffFields(*store().findStaff("zhangsan")), staffFields(expected));
}

TEST_P(StoreContract, ImportAddsNewMembersAndUpdatesExistingOnes)
{
    StaffMember existing = member("zhangsan", "A001", "旧名");
    existing.passwordHash = "hash-zhangsan";
    store().addStaff(existing, binaryPhoto(1));

    StaffMember updated = existing;
    updated.name = "新名";
    updated.star = 2;
    // The imported row carries no photo either, and the photo check below shows that the old photo
    // stays too.
    updated.passwordHash.clear(); // the row has no password: the old one stays
    StaffMember added = member("lisi", "A002", "李四");
    // Rows without a field list are applied whole: "zhangsan" is matched to the existing member
    // and updated, while "lisi" is new and added.
    store().importStaff({{updated, ""}, {added, binaryPhoto(2)}});

    StaffMember expected = updated;
    expected.passwordHash = "hash-zhangsan";
    EXPECT_EQ(staffFields(*store().findStaff("zhangsan")), staffFields(expected));
    EXPECT_EQ(staffFields(*store().findStaff("lisi")), staffFields(added));
    EXPECT_EQ(store().photoByWorkNo("A001"), binaryPhoto(1));
    EXPECT_EQ(store().photoByWorkNo("A002"), binaryPhoto(2));
}

// The row comes from member(), whose department name and enabled flag differ from the existing
// ones. Only the work number and the name, the fields listed in the row, may change. The existing
// deptName and enabled=false must survive.
TEST_P(StoreContract, ImportUpdatesOnlyTheFieldsOfItsRow)
{
    StaffMember existing = member("zhangsan", "A001", "旧名");
    existing.deptCode = "D01";
    existing.deptName = "个人业务部";
    existing.star = 4;
    existing.sex = "男";
    existing.phone = "13800000000";
    existing.enabled = false;
    store().addStaff(existing, "");

    // The third part lists the fields this row may change. Every other field of the row's member
    // is ignored.
    StaffImportRow row{member("zhangsan", "A009", "新名"), "", {StaffField::WorkNo, StaffField::Name}};
    store().importStaff({row});
    StaffMember expected = existing;
    expected.workNo = "A009";
    expected.name = "新名";
    EXPECT_EQ(staffFields(*store().findStaff("zhangsan")), staffFields(expected));
}

TEST_P(StoreContract, ADepartmentCodeNamesOneDepartment)
{
    StaffMember zhang = member("zhangsan", "A001");
    zhang.deptCode = "D01";
    zhang.deptName = "个人业务部";
    store().addStaff(zhang, "");
    StaffMember wang = member("wang", "A002");
    wang.deptCode = "D02";
    wang.deptName = "公司业务部";
    store().addStaff(wang, "");
    // Each code is listed with the name its members gave it, in code order.
    EXPECT_EQ(store().listCodes(CodeList::Departments),
              (std::vector<NamedCode>{{"D01", "个人业务部"}, {"D02", "公司业务部"}}));
    // B01 is listed with an empty name. It comes only from the members' branch field, and it was
    // never added as a named code.
    EXPECT_EQ(store().listCodes(CodeList::Branches), (std::vector<NamedCode>{{"B01", ""}}));

    // Another name under a code in use is refused on every path, and changes nothing.
    const auto before = directory(store());
    // Starts from zhangsan's row, so the department name is still D01's while the code says D02.
    // That is a second name for a code already in use.
    StaffMember clash = *store().findStaff("zhangsan");
    clash.deptCode = "D02";
    // With the hash cleared, the refused update would not have changed the hash either, so the
    // directory comparison tests only the department rule.
    clash.passwordHash.clear();
    EXPECT_THROW(store().updateStaff(clash, std::nullopt), StoreConflict);
    StaffMember newcomer = member("li", "A003");
    newcomer.deptCode = "D01";
    newcomer.deptName = "公司业务部";
    EXPECT_THROW(store().addStaff(newcomer, ""), StoreConflict);
    EXPECT_THROW(store().importStaff({{clash, "", {StaffField::DeptCode, StaffField::DeptName}}}), StoreConflict);
    // Three paths were refused: update, add and import. The directory must not differ from the
    // snapshot in any row or field.
    EXPECT_EQ(directory(store()), before);

    // A code alone takes its name; a rename reaches every member of the code.
    StaffImportRow moved{member("zhangsan", "A001"), "", {StaffField::DeptCode}};
    moved.member.deptCode = "D02";
    moved.member.deptName.clear();
    store().importStaff({moved});
    EXPECT_EQ(store().findStaff("zhangsan")->deptName, "公司业务部");
    // Renaming the code changes the department name of every member under it, not only the row
    // that was moved.
    store().renameCode(CodeList::Departments, {"D02", "对公业务部"});
    EXPECT_EQ(store().findStaff("zhangsan")->deptName, "对公业务部");
    EXPECT_EQ(store().findStaff("wang")->deptName, "对公业务部");
    // Adding a code that exists, or renaming one that does not, is a conflict. The branch B09 is
    // then added and found under the name it was given.
    EXPECT_THROW(store().addCode(CodeList::Departments, {"D02", "别的部门"}), StoreConflict);
    EXPECT_THROW(store().renameCode(CodeList::Branches, {"B09", "无此机构"}), StoreConflict);
    store().addCode(CodeList::Branches, {"B09", "城东支行"});
    EXPECT_EQ(store().findCode(CodeList::Branches, "B09"), (NamedCode{"B09", "城东支行"}));
}

TEST_P(StoreContract, ImportWithAConflictingRowImportsNothing)
{
    store().addStaff(member("zhangsan", "A001"), "");
    store().addStaff(member("lisi", "A002"), "");
    const auto before = directory(store());
    // This is an update of an existing member, because the login exists. Its work number is
    // lisi's.
    StaffMember renumbered = member("zhangsan", "A002", "改了名");
    const struct
    {
        const char* what;
        std::vector<StaffImportRow> rows;
    } cases[] = {
        {"a new row takes a work number in use", {{member("wang", "A003"), ""}, {member("zhao", "A001"), ""}}},
        {"two new rows share a work number", {{member("wang", "A003"), ""}, {member("zhao", "A003"), ""}}},
        {"an update takes another member's work number", {{member("wang", "A003"), ""}, {renumbered, ""}}},
    };
    // In every case the first row, wang/A003, would be valid on its own. The unchanged directory
    // proves that the whole import was refused and not just the bad row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(store().importStaff(c.rows), StoreConflict);
        EXPECT_EQ(directory(store()), before);
    }
}

TEST_P(StoreContract, PhotoIsFoundByWorkNumberByteForByte)
{
    store().addStaff(member("zhangsan", "A001"), binaryPhoto(1));
    store().addStaff(member("lisi", "A002"), "");
    EXPECT_EQ(store().photoByWorkNo("A001"), binaryPhoto(1));
    // An empty photo counts as no photo, both for photoByWorkNo and for hasPhoto. An unknown work
    // number also gives no photo.
    EXPECT_FALSE(store().photoByWorkNo("A002"));
    EXPECT_FALSE(store().findStaff("lisi")->hasPhoto);
    EXPECT_FALSE(store().photoByWorkNo("A404"));

    const StaffMember zhang = *store().findStaff("zhangsan");
    // An update with no photo keeps the stored one; an update with a photo replaces it byte for
    // byte.
    store().updateStaff(zhang, std::nullopt);
    EXPECT_EQ(store().photoByWorkNo("A001"), binaryPhoto(1)) << "no photo given keeps the photo";
    store().updateStaff(zhang, binaryPhoto(3));
    EXPECT_EQ(store().photoByWorkNo("A001"), binaryPhoto(3));
}

// --- devices

TEST_P(StoreContract, DevicesAreAddedListedAndRemoved)
{
    // The fields are number, name, branch and time added, in the order the listing tuple reads
    // them back.
    store().addDevice({9, "9号窗口", "B01", 1000});
    store().addDevice({3, "3号窗口", "B02", 2000});
    EXPECT_THROW(store().addDevice({3, "again", "", 3000}), StoreConflict);

    std::vector<std::tuple<int32_t, std::string, std::string, int64_t>> listed;
    for (const Device& d : store().listDevices())
        listed.emplace_back(d.dev, d.name, d.branch, d.addedAt);
    // Devices are listed in number order, not in the order they were added.
    EXPECT_EQ(listed, (decltype(listed){{3, "3号窗口", "B02", 2000}, {9, "9号窗口", "B01", 1000}}));

    ASSERT_TRUE(store().findDevice(9));
    EXPECT_EQ(store().findDevice(9)->name, "9号窗口");
    // removeDevice reports whether a row was removed, so the second call returns false.
    EXPECT_TRUE(store().removeDevice(9));
    EXPECT_FALSE(store().removeDevice(9));
    EXPECT_FALSE(store().findDevice(9));
    EXPECT_EQ(store().listDevices().size(), 1u);
}

TEST_P(StoreContract, RemovingADeviceEndsItsSessionsOnly)
{
    store().addDevice({7, "", "", 0});
    store().addDevice({8, "", "", 0});
    // Device 7 gets two sessions, so the test shows that every session of the removed device ends.
    // The session of device 8 must keep working.
    store().createSession("s7a", 7, 1000);
    store().createSession("s7b", 7, 1000);
    store().createSession("s8", 8, 1000);
    store().removeDevice(7);
    EXPECT_FALSE(store().useSession("s7a", 1001, 60'000));
    EXPECT_FALSE(store().useSession("s7b", 1001, 60'000));
    // useSession returns the session's device number, or nothing once the session has ended.
    EXPECT_EQ(store().useSession("s8", 1001, 60'000), 8);
}

// --- evaluator pages

TEST_P(StoreContract, PairingCodeBecomesATokenOnceAndOnlyInTime)
{
    store().addDevice({7, "", "", 0});
    // The code is made at 1000 and runs out at 2000, so redeeming it at 1500 is in time.
    store().createPairCode("code-a", 7, 1000, 2000);
    EXPECT_FALSE(store().redeemPairCode("code-x", "t-x", 1500)) << "an unknown code";
    EXPECT_EQ(store().redeemPairCode("code-a", "t-1", 1500), 7);
    // A spent code gives no token, and the refused token name is not stored.
    EXPECT_FALSE(store().redeemPairCode("code-a", "t-2", 1500)) << "a code used twice";
    EXPECT_FALSE(store().findPageToken("t-2"));

    store().createPairCode("code-b", 7, 3000, 4000);
    // 4001 is past the expiry of 4000. The attempt also spends the code, so the later try at 3500,
    // which would be in time, fails as well.
    EXPECT_FALSE(store().redeemPairCode("code-b", "t-3", 4001)) << "an expired code";
    EXPECT_FALSE(store().redeemPairCode("code-b", "t-3", 3500)) << "an expired code is spent when tried";

    store().createPairCode("code-c", 7, 5000, 9000);
    store().createPairCode("code-d", 7, 5000, 9000);
    // Creating code-d for the same device voids the unused code-c. Only the newer code is
    // redeemed.
    EXPECT_FALSE(store().redeemPairCode("code-c", "t-4", 5500)) << "a newer code replaces the unused one";
    EXPECT_EQ(store().redeemPairCode("code-d", "t-4", 5500), 7);

    const auto token = store().findPageToken("t-1");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->dev, 7);
    EXPECT_FALSE(token->revoked);
}

TEST_P(StoreContract, RevokingEndsEveryTokenAndTheUnusedCodeOfThatDeviceOnly)
{
    store().addDevice({7, "", "", 0});
    store().addDevice({8, "", "", 0});
    // Three pairings, two on device 7 and one on device 8. The ASSERT stops the test if a pairing
    // fails, since every count below depends on them.
    for (const auto& [code, token, dev] : {std::tuple{"c7a", "t7a", 7}, {"c7b", "t7b", 7}, {"c8", "t8", 8}}) {
        store().createPairCode(code, dev, 1000, 9000);
        ASSERT_EQ(store().redeemPairCode(code, token, 1500), dev);
    }
    store().createPairCode("c7-unused", 7, 2000, 9000);
    // Returns the number of tokens it ended: the two of device 7. A second call finds none left to
    // end.
    EXPECT_EQ(store().revokePageTokens(7, 3000), 2);
    EXPECT_EQ(store().revokePageTokens(7, 3000), 0) << "revoking twice ends nothing more";
    EXPECT_TRUE(store().findPageToken("t7a")->revoked);
    EXPECT_TRUE(store().findPageToken("t7b")->revoked);
    EXPECT_FALSE(store().findPageToken("t8")->revoked);
    // The code of device 7 that was never redeemed is spent by the revocation as well.
    EXPECT_FALSE(store().redeemPairCode("c7-unused", "t7c", 3500));
}

TEST_P(StoreContract, RevokingOneTokenLeavesTheDevicesOthers)
{
    store().addDevice({7, "", "", 0});
    for (const auto& [code, token] : {std::pair{"c7a", "t7a"}, {"c7b", "t7b"}}) {
        store().createPairCode(code, 7, 1000, 9000);
        ASSERT_EQ(store().redeemPairCode(code, token, 1500), 7);
    }
    // Returns true only when a live token was ended. An already revoked token and an unknown one
    // both give false.
    EXPECT_TRUE(store().revokePageToken("t7a", 2000));
    EXPECT_FALSE(store().revokePageToken("t7a", 2500)) << "ended already";
    EXPECT_FALSE(store().revokePageToken("no-such-token", 2500));
    EXPECT_TRUE(store().findPageToken("t7a")->revoked);
    EXPECT_FALSE(store().findPageToken("t7b")->revoked);
}

TEST_P(StoreContract, RemovedDeviceTakesItsPagesAndCodesWithIt)
{
    store().addDevice({7, "", "", 0});
    store().createPairCode("c1", 7, 1000, 9000);
    // One redeemed token and one unused code, both of device 7, before the device is removed.
    ASSERT_EQ(store().redeemPairCode("c1", "t1", 1500), 7);
    store().createPairCode("c2", 7, 2000, 9000);
    store().removeDevice(7);
    EXPECT_FALSE(store().findPageToken("t1"));
    // The device number is used again. Neither the old token nor the old code may come back with
    // it.
    store().addDevice({7, "", "", 0});
    EXPECT_FALSE(store().redeemPairCode("c2", "t2", 2500)) << "a code outlived its device";
}

TEST_P(StoreContract, ATerminalCodeBecomesTheDevicesKeyOnceApartFromThePagesCode)
{
    // The key and salt are filled with one repeated byte so that they are easy to tell apart. Only
    // their lengths, 32 and 16, are taken from the calls below.
    const std::string key(32, 'k');
    const std::string salt(16, 's');
    store().addDevice({7, "", "", 0});
    store().createSession("keyless", 7, 1000);
    // The arguments are device, salt, code key and expiry (2000), then the time the code is made
    // (1000).
    store().createTerminalPairCode({7, salt, std::string(32, 'c'), 2000}, 1000);
    // A pages' pairing code for the same device, made after the terminal code, must not replace
    // it.
    store().createPairCode("page-code", 7, 1000, 2000);
    const auto code = store().findTerminalPairCode(7, 1500);
    ASSERT_TRUE(code) << "a page's code for the device does not replace the terminal's";
    EXPECT_EQ(std::make_tuple(salt, std::string(32, 'c'), int64_t(2000)),
              std::make_tuple(code->salt, code->codeKey, code->expiresAt));
    // 2001 is past the expiry of 2000. Device 8 has no code at all.
    EXPECT_FALSE(store().findTerminalPairCode(7, 2001)) << "expired";
    EXPECT_FALSE(store().findTerminalPairCode(8, 1500));

    // Each refusal here leaves the code usable, as the successful redeem that follows shows.
    EXPECT_FALSE(store().redeemTerminalPairCode(7, std::string(16, 'x'), key, 1500)) << "another code's salt";
    EXPECT_FALSE(store().redeemTerminalPairCode(7, salt, key, 2001)) << "expired";
    EXPECT_TRUE(store().redeemTerminalPairCode(7, salt, key, 1500));
    // The code is spent by its first success.
    EXPECT_FALSE(store().redeemTerminalPairCode(7, salt, key, 1500)) << "used";
    EXPECT_EQ(store().redeemPairCode("page-code", "page-token", 1500), 7) << "the page's code is still good";
    // A successful redeem stores the key as the device's terminal key, with the time of the redeem
    // as the pairing time.
    EXPECT_EQ(std::make_pair(key, int64_t(1500)),
              std::make_pair(store().findDevice(7)->terminalKey, store().findDevice(7)->terminalPairedAt));
    EXPECT_FALSE(store().useSession("keyless", 1600, 60'000)) << "pairing ends the sessions before it";

    // A wrong proof spends the code and leaves the key as it was.
    store().createTerminalPairCode({7, std::string(16, 't'), std::string(32, 'c'), 9000}, 3000);
    // An empty key is the wrong proof. The code is gone afterwards, and the key stays the one set
    // at 1500.
    EXPECT_FALSE(store().redeemTerminalPairCode(7, std::string(16, 't'), {}, 3500));
    EXPECT_FALSE(store().findTerminalPairCode(7, 3500));
    EXPECT_EQ(key, store().findDevice(7)->terminalKey);

    // The fourth argument gives the session a MAC key, and revokeTerminal must end that session
    // too.
    store().createSession("keyed", 7, 4000, std::string(32, 'm'));
    store().createTerminalPairCode({7, salt, std::string(32, 'c'), 9000}, 4000);
    // Revoking clears the key, drops the unused terminal code and ends the device's sessions. An
    // unknown device returns false.
    EXPECT_TRUE(store().revokeTerminal(7));
    EXPECT_TRUE(store().findDevice(7)->terminalKey.empty());
    EXPECT_FALSE(store().findTerminalPairCode(7, 4500));
    EXPECT_FALSE(store().useSession("keyed", 4500, 60'000));
    EXPECT_FALSE(store().revokeTerminal(8)) << "no such device";
}

TEST_P(StoreContract, AKeyedSessionTakesEachCounterOnceAndOnlyUpwards)
{
    const std::string macKey(32, 'm');
    store().createSession("keyed", 7, 1000, macKey);
    store().createSession("keyless", 7, 1000);
    // A new keyed session starts with counter 0 and returns its MAC key. A keyless session returns
    // an empty key.
    const auto keyed = store().useDeviceSession("keyed", 1000, 60'000);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(std::make_tuple(7, macKey, int64_t(0)), std::make_tuple(keyed->dev, keyed->macKey, keyed->counter));
    EXPECT_TRUE(store().useDeviceSession("keyless", 1000, 60'000)->macKey.empty());

    struct Case
    {
        int64_t counter;
        bool taken;
    };
    // A counter is taken only if it is above the last one taken. Gaps are allowed, so 1 then 5
    // works. A repeat such as 5 after 5, or a step back such as 3 after 5, is refused. The last
    // one taken, 6, is what the session then holds.
    for (const Case c : {Case{1, true}, {1, false}, {5, true}, {3, false}, {5, false}, {6, true}})
        EXPECT_EQ(c.taken, store().advanceSession("keyed", c.counter, 2000)) << "counter " << c.counter;
    EXPECT_EQ(6, store().useDeviceSession("keyed", 2000, 60'000)->counter);
    EXPECT_FALSE(store().advanceSession("gone", 1, 2000));
}

// --- sessions

TEST_P(StoreContract, SessionLivesWhileUsedWithinTheIdleTime)
{
    constexpr int64_t idle = 60'000;
    const struct
    {
        const char* id;
        int64_t after;
        bool alive;
    } cases[] = {
        {"at-once", 0, true},
        {"just-in-time", idle, true},
        {"one-ms-late", idle + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        store().createSession(c.id, 7, 1000);
        // The session is made at 1000. Using it exactly idle ms later still works, and 1 ms later
        // it has lapsed. The bound is inclusive.
        EXPECT_EQ(store().useSession(c.id, 1000 + c.after, idle), c.alive ? std::optional<int32_t>(7) : std::nullopt);
    }
    EXPECT_FALSE(store().useSession("never-made", 1000, idle));
}

TEST_P(StoreContract, UsingASessionKeepsItAlive)
{
    constexpr int64_t idle = 60'000;
    store().createSession("s", 5, 0);
    // Uses the session every 50,000 ms, under the 60,000 idle time, up to 200,000. Each use
    // extends its life.
    for (int64_t at = 50'000; at <= 200'000; at += 50'000)
        EXPECT_EQ(store().useSession("s", at, idle), 5) << "at " << at;
    // Measured from the last use at 200,000, one ms past the idle time ends it.
    EXPECT_FALSE(store().useSession("s", 200'000 + idle + 1, idle));
}

TEST_P(StoreContract, ASessionUsedOftenLivesAsLongAsItIsUsed)
{
    // Its last use is written only once in a while; calls in between must not let it lapse.
    constexpr int64_t idle = 60'000;
    // The interval at which the last use is written. Uses between writes are not written, so the
    // store must still count them as uses.
    const int64_t touch = Store::sessionTouchMs(idle);
    store().createSession("busy", 5, 0);
    // One use per second before the first write is due.
    for (int64_t at = 1000; at < touch; at += 1000)
        ASSERT_EQ(store().useSession("busy", at, idle), 5);
    // Half a touch interval between uses, up to five idle times after creation. Every call must
    // find the session alive.
    for (int64_t at = touch; at <= 5 * idle; at += touch / 2)
        ASSERT_EQ(store().useSession("busy", at, idle), 5) << "at " << at;
    // More than idle past the last use ends the session.
    EXPECT_FALSE(store().useSession("busy", 5 * idle + idle + 1, idle));
}

TEST_P(StoreContract, ADeviceKeepsItsNewestSessionsOnly)
{
    constexpr int64_t idle = 3'600'000;
    // Eight more sessions than the device may keep, each one made a ms later than the one before.
    const int made = Store::kMaxSessionsPerDevice + 8;
    for (int i = 0; i < made; ++i)
        store().createSession("s" + std::to_string(i), 9, 1000 + i);
    store().createSession("other", 10, 1000);
    // The oldest went, the newest and another device's stayed.
    EXPECT_FALSE(store().useSession("s0", 5000, idle));
    EXPECT_FALSE(store().useSession("s7", 5000, idle));
    EXPECT_EQ(store().useSession("s8", 5000, idle), 9);
    EXPECT_EQ(store().useSession("s" + std::to_string(made - 1), 5000, idle), 9);
    // The limit is per device, so device 10's single session stays.
    EXPECT_EQ(store().useSession("other", 5000, idle), 10);
}

TEST_P(StoreContract, ForgetSessionsForgetsEveryOne)
{
    for (const char* id : {"a", "b", "c"})
        store().createSession(id, 1, 1000);
    // Returns how many sessions it removed. A second call finds none.
    EXPECT_EQ(store().forgetSessions(), 3);
    EXPECT_FALSE(store().useSession("a", 1000, 60'000));
    EXPECT_EQ(store().forgetSessions(), 0);
}

TEST_P(StoreContract, ExpiringSessionsDropsIdleOnesAndStatesNobodyNeeds)
{
    // Device 1 is registered. Devices 2 and 3 are not, and each has one session, made at 100 and
    // at 500.
    store().addDevice({1, "registered", "", 0});
    store().createSession("old", 2, 100);
    store().createSession("new", 3, 500);
    // Every device gets a state, so the test can see which states survive.
    for (int32_t dev : {1, 2, 3}) {
        DeviceChange change;
        change.at = 50;
        change.state.dev = dev;
        change.state.duty = duty("wangfang");
        store().applyChange(change);
    }
    openPrompt(store(), 4, 60, 0); // unregistered, nobody connected, but a prompt is open

    // Sessions last used before 300 go: only "old", which was used at 100.
    EXPECT_EQ(store().expireSessions(300), 1);
    // The huge idle time shows that the row itself was deleted, not just judged idle.
    EXPECT_FALSE(store().useSession("old", 100, 1'000'000)) << "an expired session is gone, not only idle";
    EXPECT_EQ(store().useSession("new", 500, 1'000), 3);
    std::vector<int32_t> kept;
    for (const DeviceState& s : store().deviceStates())
        kept.push_back(s.dev);
    // Device 2 lost its only session, is unregistered and has no open prompt, so its state goes.
    // Device 1 stays because it is registered, device 3 because of its session, and device 4
    // because of its open prompt.
    EXPECT_EQ(kept, (std::vector<int32_t>{1, 3, 4}));
}

// --- device state

TEST_P(StoreContract, UnknownDeviceHasAFreshStateAndReadingItStoresNothing)
{
    // An unknown device reads as a default state carrying its own number.
    DeviceState fresh;
    fresh.dev = 42;
    EXPECT_EQ(stateFields(store().deviceState(42)), stateFields(fresh));
    // The read must not store a row for it.
    EXPECT_TRUE(store().deviceStates().empty());
}

TEST_P(StoreContract, DeviceStateComesBackAsApplied)
{
    DeviceState onDuty;
    onDuty.dev = 9;
    onDuty.duty = duty("wangfang");
    onDuty.paused = true;
    onDuty.screen = "paused";
    onDuty.notice = "今天下午三点停止办理业务";
    onDuty.noticeUntil = 1'766'000'060'000;
    onDuty.waitSeconds = 30;
    onDuty.lastRating = 2;
    onDuty.lastRatingAt = 12'345;
    DeviceState offDuty;
    offDuty.dev = 9;
    offDuty.screen = "idle";
    // The second replaces the first entirely, the person on duty included.
    int64_t at = 5000;
    for (const DeviceState& state : {onDuty, offDuty}) {
        SCOPED_TRACE(state.screen);
        DeviceChange change;
        change.at = ++at;
        change.state = state;
        DeviceState expected = state;
        expected.updatedAt = at;
        // applyChange returns the state as stored, and a separate read agrees with it.
        EXPECT_EQ(stateFields(store().applyChange(change)), stateFields(expected));
        EXPECT_EQ(stateFields(store().deviceState(9)), stateFields(expected));
    }
    // This change uses the default time and only a device number.
    DeviceChange other;
    other.state.dev = 3;
    store().applyChange(other);
    std::vector<int32_t> listed;
    for (const DeviceState& s : store().deviceStates())
        listed.push_back(s.dev);
    // States are listed in device order: 3 before 9.
    EXPECT_EQ(listed, (std::vector<int32_t>{3, 9}));
}

// --- prompts and ratings

TEST_P(StoreContract, ChangingADeviceReadsAppliesOrLeavesItAsItWas)
{
    // The prompt opens at 1000 with a deadline of 31,000. It is the open prompt the edits below
    // see.
    const int64_t prompt = openPrompt(store(), 7, 1000, 31'000);
    const DeviceState before = store().deviceState(7);

    // Declined: nothing is written, whatever the edit did to the change.
    const auto declined = store().changeDevice(7, 2000, [&](DeviceChange& change) {
        EXPECT_EQ(stateFields(change.state), stateFields(before));
        EXPECT_EQ(change.at, 2000);
        change.state.paused = true;
        change.endPrompt = {prompt, PromptEnd::Superseded};
        return false;
    });
    EXPECT_FALSE(declined);
    EXPECT_EQ(stateFields(store().deviceState(7)), stateFields(before));
    EXPECT_EQ(store().findPrompt(prompt)->end, "");

    // Applied: the prompt that was open ends and a new one opens, as one change.
    const auto applied = store().changeDevice(7, 3000, [&](DeviceChange& change) {
        change.endPrompt = {change.state.promptId, PromptEnd::Superseded};
        change.openPrompt = true;
        change.durable = true;
        change.state.deadline = 33'000;
        return true;
    });
    ASSERT_TRUE(applied);
    EXPECT_NE(applied->promptId, prompt);
    EXPECT_EQ(applied->updatedAt, 3000);
    EXPECT_EQ(stateFields(store().deviceState(7)), stateFields(*applied));
    EXPECT_EQ(store().findPrompt(prompt)->end, "superseded");
    EXPECT_EQ(store().findPrompt(applied->promptId)->deadline, 33'000);

    // A device with no row yet starts from a fresh state of its own number.
    const auto fresh = store().changeDevice(12, 4000, [](DeviceChange& change) {
        EXPECT_EQ(change.state.dev, 12);
        EXPECT_FALSE(change.state.duty);
        change.state.notice = "新设备";
        return true;
    });
    ASSERT_TRUE(fresh);
    EXPECT_EQ(store().deviceState(12).notice, "新设备");
}

// Two instances of the site change one device at once: every change sees the one before it.
TEST_P(StoreContract, ChangesOfOneDeviceFromTwoInstancesNeverInterleave)
{
    // Two instances each make 40 changes to one device. Each change reads the counter kept in the
    // notice, sleeps, and writes the counter plus one.
    constexpr int kEach = 40;
    std::unique_ptr<Store> other = m_db->open();
    auto count = [](Store& store, int n) {
        for (int i = 0; i < n; ++i) {
            store.changeDevice(5, 1000 + i, [](DeviceChange& change) {
                const int seen = change.state.notice.empty() ? 0 : std::stoi(change.state.notice);
                // Long enough between the read and the write for the other instance to step in,
                // were it not held off.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                change.state.notice = std::to_string(seen + 1);
                return true;
            });
        }
    };
    // The final count is 80 only if no change read a counter that the other instance was about to
    // overwrite. One lost update would leave 79 or less.
    std::thread first([&] { count(store(), kEach); });
    std::thread second([&] { count(*other, kEach); });
    first.join();
    second.join();
    EXPECT_EQ(store().deviceState(5).notice, std::to_string(2 * kEach));
}

TEST_P(StoreContract, OpenedPromptGetsAnIdAndKeepsWhoWasOnDuty)
{
    // A prompt id is positive and becomes the device's current prompt.
    const int64_t first = openPrompt(store(), 7, 1000, 31'000, "wangfang");
    EXPECT_GT(first, 0);
    EXPECT_EQ(store().deviceState(7).promptId, first);

    // Another Appraise supersedes it in the same change.
    DeviceChange change;
    change.at = 2000;
    change.state = store().deviceState(7);
    // Someone else is now on duty. The new prompt must record them, while the old one keeps the
    // person who was on duty when it opened.
    change.state.duty = duty("zhangsan");
    change.state.deadline = 32'000;
    change.endPrompt = {first, PromptEnd::Superseded};
    change.openPrompt = true;
    change.durable = true;
    const int64_t second = store().applyChange(change).promptId;
    EXPECT_NE(second, first);
    EXPECT_EQ(store().deviceState(7).promptId, second);

    const std::optional<PromptRecord> p = store().findPrompt(first);
    ASSERT_TRUE(p);
    DutySnapshot kept = duty("wangfang");
    // The stored prompt keeps the login, number, name, department and branch of the person on
    // duty, with the star count cleared.
    kept.star = 0; // a prompt keeps who, not how many stars
    EXPECT_EQ(
        std::make_tuple(p->id, p->dev, dutyFields(p->duty), p->openedAt, p->deadline, p->end, p->endedAt, p->rating),
        std::make_tuple(first, 7, dutyFields(kept), int64_t(1000), int64_t(31'000), std::string("superseded"),
                        int64_t(2000), 0));
    const std::optional<PromptRecord> open = store().findPrompt(second);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->duty.login, "zhangsan");
    EXPECT_EQ(open->end, "");
    EXPECT_EQ(open->endedAt, 0);
    // An id far from any opened prompt finds nothing.
    EXPECT_FALSE(store().findPrompt(second + 1000));
}

TEST_P(StoreContract, PromptEndsOnlyOnce)
{
    struct End
    {
        PromptEnd end;
        bool withRating;
    };
    const struct
    {
        const char* what;
        End first;
        End second;
        std::string recorded;
        int rating;
    } cases[] = {
        {"timeout, then superseded", {PromptEnd::Timeout, false}, {PromptEnd::Superseded, false}, "timeout", 0},
        {"superseded, then timeout", {PromptEnd::Superseded, false}, {PromptEnd::Timeout, false}, "superseded", 0},
        {"rated, then timeout", {PromptEnd::Rated, true}, {PromptEnd::Timeout, false}, "rated", 3},
        {"timeout, then a late rating", {PromptEnd::Timeout, false}, {PromptEnd::Rated, true}, "timeout", 0},
    };
    // Each case uses a device of its own, so its prompt is the only one on that device.
    int32_t dev = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++dev;
        const int64_t prompt = openPrompt(store(), dev, 1000, 31'000);
        int64_t at = 1000;
        // Both ends come one ms apart, at 1001 and 1002. The record must keep the first: its kind,
        // its time of 1001 and its rating.
        for (const End& e : {c.first, c.second}) {
            ++at;
            if (e.withRating) {
                // The id mixes time and device, for example "r100204" at 1002 on device 4, so no
                // two cases share a rating id.
                DeviceChange change = ratingChange(store(), dev, prompt, 3, "r" + std::to_string(at * 100 + dev), at);
                // Sets the end kind of the rating change, as the case lists it.
                change.endPrompt->second = e.end;
                store().applyChange(change);
            } else {
                endPrompt(store(), dev, prompt, e.end, at);
            }
        }
        const std::optional<PromptRecord> p = store().findPrompt(prompt);
        ASSERT_TRUE(p);
        // Ending a prompt that has already ended changes nothing. A late rating leaves the
        // prompt's rating at 0.
        EXPECT_EQ(std::make_tuple(p->end, p->endedAt, p->rating), std::make_tuple(c.recorded, int64_t(1001), c.rating));
    }
}

TEST_P(StoreContract, RatingIsStoredWithItsPrompt)
{
    const int64_t prompt = openPrompt(store(), 7, 1000, 31'000, "wangfang");
    // The rating change closes the prompt on the device: there is no current prompt and the screen
    // shows thanks.
    const DeviceState after = store().applyChange(ratingChange(store(), 7, prompt, 2, "page-7-0001", 1500));
    EXPECT_EQ(after.promptId, 0);
    EXPECT_EQ(after.screen, "thanks");

    // The row comes back under its id, with its prompt, device, value, late flag and time.
    const std::optional<RatingRow> r = store().findRating("page-7-0001");
    ASSERT_TRUE(r);
    EXPECT_EQ(std::make_tuple(r->ratingId, r->promptId, r->dev, r->rating, r->late, r->at),
              std::make_tuple(std::string("page-7-0001"), prompt, 7, 2, false, int64_t(1500)));
    const std::optional<PromptRecord> p = store().findPrompt(prompt);
    // Rating the prompt also ends it, as "rated" at the rating's time and with its value.
    EXPECT_EQ(std::make_tuple(p->end, p->endedAt, p->rating), std::make_tuple(std::string("rated"), int64_t(1500), 2));

    // ratings() joins each rating with its prompt's duty snapshot. The star count is cleared there
    // too.
    const std::vector<StoredRating> stored = store().ratings(0, 10'000);
    ASSERT_EQ(stored.size(), 1u);
    DutySnapshot kept = duty("wangfang");
    kept.star = 0;
    EXPECT_EQ(dutyFields(stored[0].duty), dutyFields(kept));
    EXPECT_EQ(stored[0].row.promptId, prompt);
    EXPECT_FALSE(store().findRating("page-7-0002"));
}

TEST_P(StoreContract, LateRatingIsKeptAsLate)
{
    // The prompt's deadline is 2000 and it times out at 7000. The rating that follows comes after
    // the end.
    const int64_t prompt = openPrompt(store(), 7, 1000, 2000);
    endPrompt(store(), 7, prompt, PromptEnd::Timeout, 7000);
    DeviceChange change;
    change.at = 7100;
    change.durable = true;
    change.state = store().deviceState(7);
    // The change carries no prompt end, only a rating marked late.
    change.rating = RatingRow{"late-1", prompt, 7, 4, true, 7100};
    store().applyChange(change);
    ASSERT_TRUE(store().findRating("late-1"));
    EXPECT_TRUE(store().findRating("late-1")->late);
    // A late rating leaves the prompt's end as it was.
    EXPECT_EQ(store().findPrompt(prompt)->end, "timeout");
    // One late rating per prompt: a second, under an id of its own, leaves nothing.
    change.at = 7200;
    change.state = store().deviceState(7);
    change.rating = RatingRow{"late-2", prompt, 7, 1, true, 7200};
    // The second late rating has a new id but the same prompt, and it is refused as a conflict.
    EXPECT_THROW(store().applyChange(change), StoreConflict);
    EXPECT_FALSE(store().findRating("late-2"));
    EXPECT_EQ(store().ratings(0, 10'000).size(), 1u);
}

TEST_P(StoreContract, DuplicateRatingIdIsRefusedAndItsChangeLeavesNothing)
{
    // The first prompt is rated under "r-1", and then a second prompt opens on the same device.
    const int64_t rated = openPrompt(store(), 7, 1000, 31'000);
    store().applyChange(ratingChange(store(), 7, rated, 1, "r-1", 1500));
    const int64_t open = openPrompt(store(), 7, 2000, 32'000);
    const DeviceState before = store().deviceState(7);

    // A retry that reaches the store again under the same id.
    EXPECT_THROW(store().applyChange(ratingChange(store(), 7, open, 3, "r-1", 2500)), StoreConflict);

    // Refusing the change also undoes its other parts. The device state, the prompt's end and the
    // earlier rating all stay as they were.
    EXPECT_EQ(stateFields(store().deviceState(7)), stateFields(before));
    EXPECT_EQ(store().findPrompt(open)->end, "") << "the prompt's end went back with the refused rating";
    EXPECT_EQ(store().findRating("r-1")->promptId, rated);
    EXPECT_EQ(store().findRating("r-1")->rating, 1);
}

TEST_P(StoreContract, RatingOutsideTheRulesIsRefused)
{
    // Each case breaks one rule. The prompt stays open throughout, which the last check confirms.
    const int64_t prompt = openPrompt(store(), 7, 1000, 31'000);
    const struct
    {
        const char* what;
        int64_t prompt;
        int rating;
    } cases[] = {
        {"a prompt that does not exist", prompt + 1000, 2},
        // The store keeps any level of a scale (the device service holds a rating to its scale's).
        {"rating 0", prompt, 0},
        {"a negative rating", prompt, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceChange change = ratingChange(store(), 7, c.prompt, c.rating, "bad", 1500);
        // Without the prompt end, only the rating row itself is tested.
        change.endPrompt.reset();
        // EXPECT_THROW with StoreError also accepts any exception derived from it, so a conflict
        // counts here as well.
        EXPECT_THROW(store().applyChange(change), StoreError);
        EXPECT_FALSE(store().findRating("bad"));
    }
    EXPECT_EQ(store().deviceState(7).promptId, prompt);
}

TEST_P(StoreContract, PromptsDueBeforeATimeAreTheOpenOnesPastTheirDeadline)
{
    // A deadline of 0 means no limit. That prompt is never due.
    openPrompt(store(), 1, 100, 0); // no limit
    const int64_t p2 = openPrompt(store(), 2, 100, 1000);
    const int64_t p3 = openPrompt(store(), 3, 100, 2000);
    const int64_t p4 = openPrompt(store(), 4, 100, 1500);
    // Prompt 4 ended before any of the times checked, so it is never due.
    endPrompt(store(), 4, p4, PromptEnd::Superseded, 200);

    using Due = std::vector<std::pair<int32_t, int64_t>>;
    const struct
    {
        int64_t time;
        Due due;
    } cases[] = {
        {1000, {}},
        {1001, {{2, p2}}},
        {2000, {{2, p2}}},
        {2001, {{2, p2}, {3, p3}}},
    };
    // A prompt is due once its deadline is before the time given. Prompt 2, with deadline 1000, is
    // not due at 1000 and is due at 1001. Prompt 3, with deadline 2000, is due from 2001 on.
    for (const auto& c : cases)
        EXPECT_EQ(store().promptsDueBefore(c.time), c.due) << "before " << c.time;
}

TEST_P(StoreContract, RatingsAndPromptsOfATimeRange)
{
    std::vector<int64_t> prompt;
    // Prompts open at 100, 200 and 300. Each is rated 50 ms later, so at 150, 250 and 350, with
    // its device number as the rating.
    for (int i = 0; i < 3; ++i) {
        const int32_t dev = i + 1;
        const int64_t opened = 100 * (i + 1);
        prompt.push_back(openPrompt(store(), dev, opened, opened + 30'000));
        store().applyChange(ratingChange(store(), dev, prompt.back(), dev, "r" + std::to_string(dev), opened + 50));
    }
    // Prompts count by their opening, ratings by their arrival; a range includes its start only.
    const struct
    {
        int64_t from;
        int64_t to;
        std::vector<int> prompts;
        std::vector<std::string> ratings;
    } cases[] = {
        {0, 1000, {0, 1, 2}, {"r1", "r2", "r3"}},
        {100, 300, {0, 1}, {"r1", "r2"}},
        {150, 151, {}, {"r1"}},
        {301, 350, {}, {}},
        {350, 351, {}, {"r3"}},
    };
    // Ranges are half-open. [100, 300) holds the prompts that opened at 100 and 200 and the
    // ratings made at 150 and 250. [301, 350) holds nothing, because the rating at 350 is at the
    // excluded end.
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + std::to_string(c.from) + ", " + std::to_string(c.to) + ")");
        std::vector<int64_t> promptIds;
        for (const PromptRecord& p : store().prompts(c.from, c.to))
            promptIds.push_back(p.id);
        std::vector<int64_t> expectedPrompts;
        for (int index : c.prompts)
            expectedPrompts.push_back(prompt[size_t(index)]);
        EXPECT_EQ(promptIds, expectedPrompts);
        std::vector<std::string> ratingIds;
        for (const StoredRating& r : store().ratings(c.from, c.to))
            ratingIds.push_back(r.row.ratingId);
        EXPECT_EQ(ratingIds, c.ratings);
    }
}

// --- call events

TEST_P(StoreContract, CallEventsAreCountedAndPurgedByTime)
{
    // A call event carries its time first and the device second. Only the time changes from event
    // to event.
    auto event = [](int64_t at) {
        return CallEvent{at, 7, "Appraise", "wangfang", R"({"dev":7,"password":"***"})", 0, "好"};
    };
    store().appendCallEvents({event(100), event(200), event(300)});
    // An empty batch adds nothing.
    store().appendCallEvents({});
    EXPECT_EQ(store().callEventCount(), 3);
    // Purging removes the events before the time given. Only the event at 100 goes, and the one at
    // 200 stays.
    EXPECT_EQ(store().purgeCallEvents(200), 1) << "an event at the limit stays";
    EXPECT_EQ(store().purgeCallEvents(200), 0);
    EXPECT_EQ(store().callEventCount(), 2);

    // A burst, as the group commit hands it over.
    std::vector<CallEvent> burst;
    // 1234 events in one call. With the 2 that remain, the count is 1236, and a purge far in the
    // future removes them all.
    for (int i = 0; i < 1234; ++i)
        burst.push_back(event(1000 + i));
    store().appendCallEvents(burst);
    EXPECT_EQ(store().callEventCount(), 1236);
    EXPECT_EQ(store().purgeCallEvents(1'000'000), 1236);
    EXPECT_EQ(store().callEventCount(), 0);
}

// --- the database itself

TEST_P(StoreContract, ReopenedDatabaseKeepsEverything)
{
    // One row of every kind the store keeps, so the reopened store must have kept each one.
    store().addStaff(member("zhangsan", "A001"), binaryPhoto(1));
    store().addDevice({7, "7号窗口", "", 0});
    store().createSession("s", 7, 1000);
    const int64_t prompt = openPrompt(store(), 7, 1000, 31'000);
    store().applyChange(ratingChange(store(), 7, prompt, 1, "r-1", 1500));
    store().appendCallEvents({CallEvent{1000, 7, "Connect", "", "{}", 0, ""}});
    reopen();
    EXPECT_EQ(staffFields(*store().findStaff("zhangsan")), staffFields(member("zhangsan", "A001")));
    EXPECT_EQ(store().photoByWorkNo("A001"), binaryPhoto(1));
    EXPECT_TRUE(store().findDevice(7));
    // The session was made at 1000, so it is still alive at 2000 with a 60,000 idle time.
    EXPECT_EQ(store().useSession("s", 2000, 60'000), 7);
    EXPECT_EQ(store().findRating("r-1")->promptId, prompt);
    EXPECT_EQ(store().deviceState(7).screen, "thanks");
    EXPECT_EQ(store().callEventCount(), 1);
}

TEST_P(StoreContract, NewerSchemaIsRefused)
{
    // The store is released first, so no open instance holds the database while its schema version
    // is raised.
    m_store.reset();
    m_db->setSchemaVersion(m_db->schemaVersion() + 1);
    try {
        // Opening must throw. Reaching the next statement means the newer schema was accepted.
        m_db->open();
        ADD_FAILURE() << "a database of a newer schema was opened";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("newer than this vantrel-site knows"), std::string::npos) << e.what();
    }
}

TEST_P(StoreContract, CommandThatOnlyReadsCreatesNoDatabase)
{
    // A separate database that has never been opened.
    const std::unique_ptr<TestDatabase> empty = TestDatabase::make(GetParam());
    // Opening without permission to create must fail. The second attempt shows that the first one
    // left nothing behind.
    EXPECT_THROW(empty->open(false), StoreError);
    EXPECT_THROW(empty->open(false), StoreError) << "the first attempt left a database behind";
    // Opening with permission to create succeeds on the same database.
    EXPECT_NO_THROW(empty->open(true));
}

TEST_P(StoreContract, ChangeCounterSeesChangesOfAnotherInstance)
{
    const std::unique_ptr<Store> other = m_db->open();
    const std::pair<const char*, std::function<void(Store&)>> changes[] = {
        {"staff added", [](Store& s) { s.addStaff(member("zhangsan", "A001"), ""); }},
        {"staff disabled", [](Store& s) { s.setEnabled("zhangsan", false); }},
        {"device added",
         [](Store& s) {
             s.addDevice({7, "", "", 0});
         }},
        {"device state", [](Store& s) { openPrompt(s, 7, 1000, 0); }},
    };
    // Each change is made through the other instance. This instance's counter must move away from
    // the value it showed before that change.
    int64_t seen = store().changeCounter();
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change(*other);
        // PostgreSQL's notifications arrive a moment after the commit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int64_t now = store().changeCounter();
        while (now == seen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = store().changeCounter();
        }
        EXPECT_NE(now, seen);
        // The next change is compared with the value seen after this one, so each change has to
        // move the counter on its own.
        seen = now;
    }
}

// --- several instances on one database

TEST_P(StoreContract, PagePresenceCountsWhileItsInstancesLeaseHolds)
{
    using Devs = std::vector<int32_t>;
    // Two instances on one database. alpha's lease is long; beta's is short, so it can run out
    // during the test.
    const std::unique_ptr<Store> other = m_db->open();
    constexpr int64_t kLong = 60'000;
    constexpr int64_t kShort = 300;
    // renewPresence returns the devices present over all instances whose lease holds, in device
    // order.
    EXPECT_EQ(store().renewPresence("alpha", kLong, {7, 9}), (Devs{7, 9}));
    // Either instance sees both, through the database.
    EXPECT_EQ(other->renewPresence("beta", kShort, {8, 9}), (Devs{7, 8, 9}));
    EXPECT_TRUE(store().pagePresent(8));
    EXPECT_TRUE(other->pagePresent(7));
    EXPECT_FALSE(other->pagePresent(10));

    // A renewal names the instance's pages as they are now: a device left out is gone.
    EXPECT_EQ(store().renewPresence("alpha", kLong, {9}), (Devs{8, 9}));
    EXPECT_FALSE(other->pagePresent(7));
    // A page that has just connected counts before the next renewal.
    store().addPresence("alpha", kLong, 10);
    EXPECT_TRUE(other->pagePresent(10));

    // beta stops renewing, as a killed instance does: its pages stop counting with its lease, and
    // a device that alpha has too stays present.
    std::this_thread::sleep_for(std::chrono::milliseconds(kShort + 200));
    EXPECT_FALSE(store().pagePresent(8));
    EXPECT_TRUE(store().pagePresent(9));
    EXPECT_EQ(store().renewPresence("alpha", kLong, {9, 10}), (Devs{9, 10}));
    // Forgotten, not only out of time: a beta that comes back starts from what it names.
    EXPECT_EQ(other->renewPresence("beta", kLong, {}), (Devs{9, 10}));

    // A clean stop counts for nobody at once.
    store().leavePresence("alpha");
    EXPECT_FALSE(other->pagePresent(9));
    EXPECT_FALSE(other->pagePresent(10));
}

TEST_P(StoreContract, InstancesCutOffTogetherByAnOutageKeepTheirPagesOnceOneIsBack)
{
    using Devs = std::vector<int32_t>;
    const std::unique_ptr<Store> beta = m_db->open();
    constexpr int64_t kShort = 300;
    constexpr int64_t kLong = 60'000;
    // gamma stopped well before the outage.
    beta->renewPresence("gamma", kShort, {11});
    std::this_thread::sleep_for(std::chrono::milliseconds(kShort + 400));
    EXPECT_EQ(store().renewPresence("alpha", kShort, {7}), (Devs{7}));
    EXPECT_EQ(beta->renewPresence("beta", kShort, {8}), (Devs{7, 8}));
    // The database is away for longer than the leases (a failover): nobody renews.
    std::this_thread::sleep_for(std::chrono::milliseconds(kShort + 200));
    // The first one back finds beta's pages still there, for beta to renew; gamma stays forgotten.
    EXPECT_EQ(store().renewPresence("alpha", kLong, {7}), (Devs{7, 8}));
    EXPECT_TRUE(store().pagePresent(8));
    EXPECT_FALSE(store().pagePresent(11));
    EXPECT_EQ(beta->renewPresence("beta", kLong, {8}), (Devs{7, 8}));
}

TEST_P(StoreContract, LoginThrottlesOfTwoInstancesCountTogether)
{
    const std::unique_ptr<Store> other = m_db->open();
    // As the attempts below show, two attempts go free, the third carries a one-second delay if it
    // fails, and a quiet minute forgets the count.
    const LoginThrottle::Settings settings{60'000, 2, 1000};
    LoginThrottle here(settings, &store(), "staff");
    LoginThrottle there(settings, other.get(), "staff");
    LoginThrottle managers(settings, other.get(), "admin");
    using Attempt = std::tuple<bool, int64_t, int64_t>; // admitted, wait, delay if it fails
    // Returns whether the attempt is admitted, how long it must wait, and the delay a failure
    // would impose.
    const auto attempt = [](LoginThrottle& at, const char* login, const char* address, int64_t now) {
        const LoginThrottle::Attempt a = at.admit(login, address, now);
        return Attempt{a.admitted, a.waitMs, a.delayIfFailedMs};
    };
    // Attempts spread over both instances, as a balancer spreads them, add up: two go free, the
    // third holds the next back for a second.
    EXPECT_EQ(attempt(here, "zhang", "10.0.0.1", 0), Attempt(true, 0, 0));
    EXPECT_EQ(attempt(there, "zhang", "10.0.0.1", 1), Attempt(true, 0, 0));
    // Through two instances, these are the third and fourth attempts of one login at one address.
    // The fourth is refused, and it must wait 999 ms, which is 2 + 1000 − 3.
    EXPECT_EQ(attempt(here, "zhang", "10.0.0.1", 2), Attempt(true, 0, 1000));
    EXPECT_EQ(attempt(there, "zhang", "10.0.0.1", 3), Attempt(false, 999, 0));
    // The name at another address, another name at that one, and the manager's pages are free.
    EXPECT_EQ(attempt(there, "zhang", "10.0.0.2", 3), Attempt(true, 0, 0));
    EXPECT_EQ(attempt(here, "li", "10.0.0.1", 3), Attempt(true, 0, 0));
    EXPECT_EQ(attempt(managers, "zhang", "10.0.0.1", 3), Attempt(true, 0, 0));
    // The delay over, the next failure doubles it; a success at one instance clears it at both.
    EXPECT_EQ(attempt(there, "zhang", "10.0.0.1", 1002), Attempt(true, 0, 2000));
    EXPECT_EQ(attempt(here, "zhang", "10.0.0.1", 1003), Attempt(false, 1999, 0));
    // A success reported through one instance clears the count that the other instance reads.
    there.succeeded("zhang", "10.0.0.1");
    EXPECT_EQ(attempt(here, "zhang", "10.0.0.1", 1004), Attempt(true, 0, 0));
    // A quiet window after the last delay forgets the count.
    EXPECT_EQ(attempt(here, "wang", "10.0.0.5", 0), Attempt(true, 0, 0));
    EXPECT_EQ(attempt(here, "wang", "10.0.0.5", 1), Attempt(true, 0, 0));
    // 60,001 ms after the last attempt, the count for this login and address has been forgotten.
    // Two more attempts go free again, instead of carrying the 1000 ms delay the third attempt of
    // "zhang" did.
    EXPECT_EQ(attempt(here, "wang", "10.0.0.5", 60'001), Attempt(true, 0, 0));
    EXPECT_EQ(attempt(there, "wang", "10.0.0.5", 60'002), Attempt(true, 0, 0));

    // Two attempts read the same count: only one may write the next, the other waits its turn.
    EXPECT_TRUE(store().replaceLoginAttempts("pairing", "k", std::nullopt, {1, 0}, 0));
    EXPECT_FALSE(other->replaceLoginAttempts("pairing", "k", std::nullopt, {1, 0}, 0));
    // Moving from {1, 0} to {2, 5} succeeds once. The same stale attempt through the other store
    // then fails.
    EXPECT_TRUE(other->replaceLoginAttempts("pairing", "k", Store::LoginAttempts{1, 0}, {2, 5}, 0));
    EXPECT_FALSE(store().replaceLoginAttempts("pairing", "k", Store::LoginAttempts{1, 0}, {2, 5}, 0));
    const auto stored = store().loginAttempts("pairing", "k");
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::make_pair(stored->count, stored->notBefore), std::make_pair(2, int64_t(5)));
    // What the store keeps is no typed name.
    EXPECT_FALSE(store().loginAttempts("staff", "zhang"));
}

// Two instances of the device service on one database, as two vantrel-site processes are.
struct DeviceServiceInstance
{
    // Members are built in declaration order. DeviceService is declared last, so the throttle,
    // login, recorder, clock and call log it is given are already constructed.
    explicit DeviceServiceInstance(Store& store)
        : throttle({}), login(store, throttle), recorder(""), calls(store),
          devices(store, login, recorder, clock, calls, {})
    {
    }
    LoginThrottle throttle;
    StaffLogin login;
    Recorder recorder;
    Clock clock;
    CallLog calls;
    // Each instance has its own service over its own Store. The two share only the database.
    DeviceService devices;
};

TEST_P(StoreContract, TwoInstancesRatingOnePromptAtOnceStoreOneRating)
{
    const std::unique_ptr<Store> other = m_db->open();
    DeviceServiceInstance here(store());
    DeviceServiceInstance there(*other);
    const int64_t now = here.clock.nowMs();
    // Twelve rounds, each with a new prompt opened a ms later than the one before, to give the
    // race more chances to show.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const int64_t prompt = openPrompt(store(), 7, now + round, now + 60'000);
        DeviceService::RateResult results[2];
        std::atomic<int> ready{0};
        // Both threads spin until both are ready, so the two rate calls start as close together as
        // possible.
        auto press = [&](DeviceServiceInstance& instance, int which) {
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            // The two presses give different values, 1 and 2, and different ids. An id collision
            // therefore cannot be what refuses one of them.
            results[which] = instance.devices.rate(
                7, 1 + which, "press-" + std::to_string(round) + "-" + std::to_string(which), prompt);
        };
        std::thread first(press, std::ref(here), 0);
        std::thread second(press, std::ref(there), 1);
        first.join();
        second.join();
        // One press counts; the other finds the prompt over, as a second page of the device does.
        const int stored = int(results[0].error.empty()) + int(results[1].error.empty());
        EXPECT_EQ(stored, 1) << results[0].error << " / " << results[1].error;
        for (const DeviceService::RateResult& r : results) {
            if (!r.error.empty()) {
                EXPECT_EQ(r.error, "the prompt is over");
            }
        }
        const std::optional<PromptRecord> record = store().findPrompt(prompt);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->end, "rated");
        // Counts only this round's prompt, since the range covers every round.
        int rows = 0;
        for (const StoredRating& r : store().ratings(now - 1000, now + 120'000))
            rows += r.row.promptId == prompt;
        EXPECT_EQ(rows, 1);
    }
}

// A call whose deadline has passed by the time its change is decided (it waited that long for the
// database) takes no effect: its caller has been told it failed. One whose work claimed the answer
// in time, or that has no deadline, opens its prompt.
TEST_P(StoreContract, AnAppraisePastItsDeadlineOpensNoPrompt)
{
    using namespace std::chrono_literals;
    DeviceServiceInstance here(store());
    const int64_t now = here.clock.nowMs();
    // Someone is put on duty on device 7 first, so that the Appraise call has a person for its
    // prompt.
    store().changeDevice(7, now, [](DeviceChange& change) {
        change.state.duty = duty("wangfang");
        return true;
    });
    const auto steady = std::chrono::steady_clock::now();
    struct Case
    {
        const char* what;
        std::chrono::steady_clock::time_point deadline;
        int answeredBy; // -1: no deadline
        bool opens;
    };
    // Each case sets the request's deadline and, optionally, the starting value of its answeredBy
    // counter. The case names say which outcome each combination must give.
    const Case cases[] = {
        {"no deadline", std::chrono::steady_clock::time_point::max(), -1, true},
        {"before its deadline", steady + 60s, 0, true},
        {"past its deadline", steady - 1ms, 0, false},
        {"answered by its deadline already", steady + 60s, 2, false},
        {"claimed by its work before the deadline passed", steady - 1ms, 1, true},
    };
    int session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each case, so no case depends on the one before.
        const std::string id = "session-" + std::to_string(++session);
        store().createSession(id, 7, now);
        // Whether a prompt opened is judged by the device's prompt id before and after the call.
        const int64_t before = store().deviceState(7).promptId;
        HttpRequest request;
        request.method = "POST";
        request.body = R"({"session":")" + id + R"("})";
        request.deadline = c.deadline;
        if (c.answeredBy >= 0)
            request.answeredBy = std::make_shared<std::atomic<int>>(c.answeredBy);
        const HttpReply reply = here.devices.handle(request, "Appraise");
        const int64_t after = store().deviceState(7).promptId;
        if (c.opens) {
            // A call that opens a prompt replies with code 0 and moves the prompt id.
            EXPECT_NE(reply.body.find(R"("code":0)"), std::string::npos) << reply.body;
            EXPECT_NE(after, before);
        } else {
            // A refused call replies with code 1 and the busy text, and it leaves the prompt id
            // unchanged.
            EXPECT_NE(reply.body.find(R"("code":1)"), std::string::npos) << reply.body;
            EXPECT_NE(reply.body.find(DeviceService::kBusyText), std::string::npos) << reply.body;
            EXPECT_EQ(after, before);
        }
    }
}

TEST_P(StoreContract, TheHealthProbeWritesItsRowAgainAndAgain)
{
    using namespace std::chrono_literals;
    // Repeated probes under one instance name must keep succeeding, so each probe rewrites its row
    // instead of failing on the row that is already there.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(store().probeWrite("instance-a", 1000ms));
        EXPECT_NO_THROW(store().probeWrite("instance-b", 1000ms));
    }
}

// --- manager's accounts, sessions and audit log

AdminSession adminSession(const std::string& tokenHash, const std::string& name, int64_t at)
{
    // Every session is created with the Viewer role. The session test below shows that the
    // account's role is what is returned.
    return AdminSession{tokenHash, name, AdminRole::Viewer, "csrf-" + tokenHash, "10.0.0.9", at, at};
}

TEST_P(StoreContract, AdminAccountsAreKeptByNameAndANameIsTakenOnce)
{
    store().addAdminAccount({"wang", AdminRole::Viewer, true, "$argon2id$wang", 1000});
    store().addAdminAccount({"li", AdminRole::Admin, false, "$argon2id$li", 2000});
    // A name that is taken is a conflict, whatever role or hash the new account carries.
    EXPECT_THROW(store().addAdminAccount({"wang", AdminRole::Admin, true, "$argon2id$x", 3000}), StoreConflict);
    auto fields = [](const AdminAccount& a) {
        return std::make_tuple(a.name, a.role, a.enabled, a.passwordHash, a.createdAt);
    };
    const std::vector<AdminAccount> list = store().listAdminAccounts();
    ASSERT_EQ(list.size(), 2u);
    // Accounts are listed by name, so "li" comes before "wang".
    EXPECT_EQ(fields(list[0]),
              std::make_tuple(std::string("li"), AdminRole::Admin, false, std::string("$argon2id$li"), int64_t(2000)));
    EXPECT_EQ(fields(*store().findAdminAccount("wang")), std::make_tuple(std::string("wang"), AdminRole::Viewer, true,
                                                                         std::string("$argon2id$wang"), int64_t(1000)));
    // Lookup by name is case-sensitive.
    EXPECT_FALSE(store().findAdminAccount("WANG"));
    // Changing an account that does not exist is a conflict.
    for (const auto& change : std::vector<std::function<void()>>{[&] { store().setAdminPasswordHash("nobody", "h"); },
                                                                 [&] { store().setAdminEnabled("nobody", false); }})
        EXPECT_THROW(change(), StoreConflict);
    store().setAdminEnabled("li", true);
    EXPECT_TRUE(store().findAdminAccount("li")->enabled);
}

TEST_P(StoreContract, AdminSessionLivesWhileUsedAndCarriesItsAccountsRole)
{
    constexpr int64_t idle = 30 * 60'000;
    store().addAdminAccount({"li", AdminRole::Admin, true, "h", 0});
    store().createAdminSession(adminSession("t1", "li", 1000));
    // Its account's role is what counts, whatever the row was made with.
    const std::optional<AdminSession> found = store().useAdminSession("t1", 2000, idle);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::make_tuple(found->name, found->role, found->csrfToken, found->address, found->createdAt),
              std::make_tuple(std::string("li"), AdminRole::Admin, std::string("csrf-t1"), std::string("10.0.0.9"),
                              int64_t(1000)));
    // A use every half idle time, up to four idle times after creation, keeps the session alive.
    for (int64_t at = 1000 + idle / 2; at <= 1000 + 4 * idle; at += idle / 2)
        ASSERT_TRUE(store().useAdminSession("t1", at, idle)) << "at " << at;
    // The last use was at 1000 + 4·idle. One ms past a further idle plus one touch interval is
    // later than the written last use could justify, so the session has lapsed.
    EXPECT_FALSE(store().useAdminSession("t1", 1000 + 5 * idle + Store::sessionTouchMs(idle) + 1, idle));
    EXPECT_FALSE(store().useAdminSession("unknown", 2000, idle));
}

TEST_P(StoreContract, AdminSessionsEndWithLogoutDisablingANewPasswordOrIdleness)
{
    constexpr int64_t idle = 60'000;
    for (const char* name : {"a", "b", "c"})
        store().addAdminAccount({name, AdminRole::Viewer, true, "h", 0});
    // Tokens ending in '1' are made at 1000, the others at 50,000.
    for (const char* token : {"a1", "a2", "b1", "c1", "c2"})
        store().createAdminSession(adminSession(token, std::string(1, token[0]), token[1] == '1' ? 1000 : 50'000));
    // Logging out ends that one session, and the account's other session still works.
    store().endAdminSession("a1");
    EXPECT_FALSE(store().useAdminSession("a1", 60'000, idle));
    EXPECT_TRUE(store().useAdminSession("a2", 60'000, idle));
    // Disabling an account ends its sessions for good. Enabling it again does not bring them back.
    store().setAdminEnabled("b", false);
    EXPECT_FALSE(store().useAdminSession("b1", 2000, idle));
    store().setAdminEnabled("b", true);
    EXPECT_FALSE(store().useAdminSession("b1", 2000, idle)) << "enabling again brought an ended session back";
    // c1 was last used at 1000, c2 at 50'000.
    EXPECT_EQ(store().expireAdminSessions(40'000), 1);
    EXPECT_TRUE(store().useAdminSession("c2", 60'000, idle));
    // A new password ends the account's remaining sessions and is stored as given.
    store().setAdminPasswordHash("c", "new");
    EXPECT_FALSE(store().useAdminSession("c2", 60'000, idle));
    EXPECT_EQ(store().findAdminAccount("c")->passwordHash, "new");
}

TEST_P(StoreContract, AnAccountsBranchesAreKeptInOrderAndChangedOnlyWithItsLoginsEnded)
{
    constexpr int64_t idle = 60'000;
    // The branches are given out of order and with a duplicate. They come back sorted and unique:
    // B1, B2.
    store().addAdminAccount({"north", AdminRole::Admin, true, "h", 0, {"B2", "B1", "B2"}});
    store().addAdminAccount({"all", AdminRole::Admin, true, "h", 0});
    using Branches = std::vector<std::string>;
    EXPECT_EQ(store().findAdminAccount("north")->branches, (Branches{"B1", "B2"}));
    // An account with no branches has an empty list.
    EXPECT_TRUE(store().findAdminAccount("all")->branches.empty());
    const std::vector<AdminAccount> list = store().listAdminAccounts();
    ASSERT_EQ(list.size(), 2u);
    // Listed by name, so "all" comes first.
    EXPECT_EQ(std::make_pair(list[0].name, list[0].branches), std::make_pair(std::string("all"), Branches{}));
    EXPECT_EQ(std::make_pair(list[1].name, list[1].branches),
              std::make_pair(std::string("north"), Branches{"B1", "B2"}));

    store().createAdminSession(adminSession("n1", "north", 1000));
    store().createAdminSession(adminSession("a1", "all", 1000));
    // A session carries its account's branches.
    EXPECT_EQ(store().useAdminSession("n1", 2000, idle)->branches, (Branches{"B1", "B2"}));
    EXPECT_TRUE(store().useAdminSession("a1", 2000, idle)->branches.empty());

    // A value that would be SQL if it were pasted in is one more branch code.
    store().setAdminBranches("north", {"B3", "B1' OR '1'='1"});
    EXPECT_FALSE(store().useAdminSession("n1", 3000, idle)) << "a login kept what the account lost";
    EXPECT_TRUE(store().useAdminSession("a1", 3000, idle)) << "another account's login ended";
    EXPECT_EQ(store().findAdminAccount("north")->branches, (Branches{"B1' OR '1'='1", "B3"}));
    store().setAdminBranches("north", {});
    EXPECT_TRUE(store().findAdminAccount("north")->branches.empty());

    store().createAdminSession(adminSession("n2", "north", 4000));
    // Changing the role also ends the account's sessions.
    store().setAdminRole("north", AdminRole::Viewer);
    EXPECT_FALSE(store().useAdminSession("n2", 5000, idle));
    EXPECT_EQ(store().findAdminAccount("north")->role, AdminRole::Viewer);
    // Changing the role or branches of an unknown name is a conflict and creates no account.
    EXPECT_THROW(store().setAdminRole("nobody", AdminRole::Admin), StoreConflict);
    EXPECT_THROW(store().setAdminBranches("nobody", {"B1"}), StoreConflict);
    EXPECT_FALSE(store().findAdminAccount("nobody"));
}

TEST_P(StoreContract, AuditLogComesNewestFirstAPageAtATime)
{
    // Five entries at 1000 to 5000 ms, each with its own address and action. The detail contains
    // markup, which must come back as stored.
    for (int i = 1; i <= 5; ++i)
        store().appendAudit({0, 1000 * i, "li", "10.0.0." + std::to_string(i), "action" + std::to_string(i),
                             "细节 <b>" + std::to_string(i) + "</b>"});
    // The first argument is the id to read below, with 0 for the newest. The second is the page
    // size.
    const std::vector<AuditEntry> first = store().auditLog(0, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(std::make_tuple(first[0].at, first[0].who, first[0].address, first[0].action, first[0].detail),
              std::make_tuple(int64_t(5000), std::string("li"), std::string("10.0.0.5"), std::string("action5"),
                              std::string("细节 <b>5</b>")));
    EXPECT_EQ(first[1].at, 4000);
    // Ids grow with each append, so newest first also means highest id first.
    EXPECT_GT(first[0].id, first[1].id);
    // Reading below the last id of a page gives the entries older than that page.
    const std::vector<AuditEntry> rest = store().auditLog(first[1].id, 10);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].at, 3000);
    EXPECT_EQ(rest[2].at, 1000);
    // Below the oldest entry there is nothing.
    EXPECT_TRUE(store().auditLog(rest[2].id, 10).empty());
}

TEST_P(StoreContract, AuditLogIsFoundByWhoWhatAndWhen)
{
    struct Row
    {
        const char* who;
        const char* action;
        int64_t at;
    };
    // The fourth who-value contains a quote and a comment marker, so a filter built by pasting
    // text would match more than that one entry.
    for (const Row& r : {Row{"li", "staff_edit", 1000}, Row{"root", "staff_edit", 2000}, Row{"root", "wall_add", 3000},
                         Row{"li'--", "staff_edit", 4000}})
        store().appendAudit({0, r.at, r.who, "命令行", r.action, ""});
    struct Case
    {
        const char* name;
        AuditFilter filter;
        std::vector<int64_t> found; // the entries' times, newest first
    };
    // The filter's fields are who, action, from and to. Empty or 0 means no limit, from is
    // inclusive and to is exclusive. The "all at once" case keeps only "root"'s staff_edit in
    // [1500, 2500), the one at 2000.
    const Case cases[] = {
        {"nothing", {}, {4000, 3000, 2000, 1000}},
        {"who", {"root", "", 0, 0}, {3000, 2000}},
        {"who is a value, not SQL", {"li'--", "", 0, 0}, {4000}},
        {"what", {"", "staff_edit", 0, 0}, {4000, 2000, 1000}},
        {"from, inclusive", {"", "", 2000, 0}, {4000, 3000, 2000}},
        {"to, exclusive", {"", "", 0, 3000}, {2000, 1000}},
        {"all at once", {"root", "staff_edit", 1500, 2500}, {2000}},
        {"none", {"nobody", "", 0, 0}, {}},
    };
    for (const Case& c : cases) {
        std::vector<int64_t> found;
        for (const AuditEntry& e : store().auditLog(0, 10, c.filter))
            found.push_back(e.at);
        EXPECT_EQ(found, c.found) << c.name;
    }
    // A page of a filtered log goes on below its last entry.
    const std::vector<AuditEntry> first = store().auditLog(0, 1, {"", "staff_edit"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(store().auditLog(first[0].id, 10, {"", "staff_edit"}).size(), 2u);
}

TEST_P(StoreContract, AWallIsFoundByItsTokensHashUntilRevokedAndItsNameCanBeUsedAgain)
{
    // A wall is stored under its name, branches and creation time, and found by its token's hash.
    store().addWall({"hall", {"B1", "B2"}, 1000}, "hash-1");
    store().addWall({"every", {}, 1100}, "hash-2");
    // A second wall under a name that is in use is refused while the first is not revoked.
    EXPECT_THROW(store().addWall({"hall", {}, 1200}, "hash-3"), StoreConflict) << "a wall in use was replaced";
    const std::optional<Wall> hall = store().findWall("hash-1");
    ASSERT_TRUE(hall);
    EXPECT_EQ(std::make_tuple(hall->name, hall->branches, hall->createdAt, hall->revokedAt),
              std::make_tuple(std::string("hall"), std::vector<std::string>{"B1", "B2"}, int64_t(1000), int64_t(0)));
    EXPECT_TRUE(store().findWall("hash-2")->branches.empty());
    EXPECT_FALSE(store().findWall("hash-3"));
    // Lookup is by hash only. A wall's name finds nothing.
    EXPECT_FALSE(store().findWall("hall")) << "a wall's name is no token";

    // Revoking by name returns true only the first time, and false for an unknown name.
    EXPECT_TRUE(store().revokeWall("hall", 2000));
    EXPECT_FALSE(store().revokeWall("hall", 2100)) << "revoked twice";
    EXPECT_FALSE(store().revokeWall("nobody", 2100));
    // A revoked wall is still found by its hash, carrying the time it was revoked.
    EXPECT_EQ(store().findWall("hash-1")->revokedAt, 2000) << "a revoked token's page says it was revoked";
    EXPECT_EQ(store().findWall("hash-2")->revokedAt, 0) << "another wall was revoked";

    // Once the wall is revoked its name is free again. The new wall replaces the old one, whose
    // hash then finds nothing.
    store().addWall({"hall", {"B3"}, 3000}, "hash-4");
    EXPECT_FALSE(store().findWall("hash-1")) << "the old token of the name lives on";
    EXPECT_EQ(store().findWall("hash-4")->branches, std::vector<std::string>{"B3"});
    std::vector<std::string> names;
    for (const Wall& w : store().listWalls())
        names.push_back(w.name);
    // Walls are listed by name.
    EXPECT_EQ(names, (std::vector<std::string>{"every", "hall"}));
}

TEST_P(StoreContract, ABranchsLobbyIsOffUntilTurnedOnAndItsNamesApart)
{
    store().addCode(CodeList::Branches, {"B1", "东城"});
    // A named branch starts with both settings off and reports its code and name.
    const std::optional<BranchLobby> fresh = store().branchLobby("B1");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::make_tuple(fresh->branch, fresh->lobby, fresh->names),
              std::make_tuple(NamedCode{"B1", "东城"}, false, false));
    // std::nullopt leaves that setting as it is, so each call changes only the setting it names.
    store().setBranchLobby("B1", true, std::nullopt);
    EXPECT_EQ(std::make_pair(store().branchLobby("B1")->lobby, store().branchLobby("B1")->names),
              std::make_pair(true, false));
    store().setBranchLobby("B1", std::nullopt, true);
    store().setBranchLobby("B1", false, std::nullopt);
    EXPECT_EQ(std::make_pair(store().branchLobby("B1")->lobby, store().branchLobby("B1")->names),
              std::make_pair(false, true))
        << "each setting keeps to itself";
    // An unknown branch is a conflict and gets no row.
    EXPECT_THROW(store().setBranchLobby("B9", true, std::nullopt), StoreConflict);
    EXPECT_FALSE(store().branchLobby("B9"));
}

TEST_P(StoreContract, APageIsLastSeenByTheRenewalsToAStep)
{
    constexpr int64_t kLease = 60'000;
    EXPECT_TRUE(store().pagesSeen().empty());
    store().renewPresence("alpha", kLease, {7, 9});
    // Pages are listed in device order, each with the time it was last seen.
    const std::vector<std::pair<int32_t, int64_t>> first = store().pagesSeen();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(std::make_pair(first[0].first, first[1].first), std::make_pair(7, 9));
    EXPECT_GT(first[0].second, 0);
    // Within a step a renewal writes nothing; a page that has gone keeps its last time.
    store().renewPresence("alpha", kLease, {9});
    EXPECT_EQ(store().pagesSeen(), first);
    // The only instance notes its pages itself, by the same rule.
    store().notePagesSeen({5, 7});
    const std::vector<std::pair<int32_t, int64_t>> noted = store().pagesSeen();
    ASSERT_EQ(noted.size(), 3u);
    EXPECT_EQ(noted[0].first, 5);
    EXPECT_EQ(noted[1], first[0]);
}

// --- roll-ups and reports

// 2026-12-16 00:00 in Asia/Shanghai (UTC+8), where the roll-up cases run.
constexpr int64_t kDec16 = 1797350400000;
constexpr int64_t kHour = 3600'000;

// The star count is 3. The department name and the staff name are derived from the codes and the
// login, so report labels can be checked.
DutySnapshot onDuty(const std::string& login, const std::string& dept, const std::string& branch)
{
    return {login, "W-" + login, "名" + login, dept, "部门" + dept, branch, 3};
}

// The deadline is always 30 s after opening. The prompt scale comes from the device, as the scale
// test further down shows.
int64_t openFor(Store& store, int32_t dev, int64_t at, const DutySnapshot& who)
{
    DeviceChange change;
    change.at = at;
    change.state = store.deviceState(dev);
    change.state.duty = who;
    change.state.screen = "rating";
    change.state.deadline = at + 30'000;
    change.openPrompt = true;
    return store.applyChange(change).promptId;
}

// The rating id is "r<prompt>-<time>". It is unique per prompt and time, and the refused-change
// test rebuilds it on purpose to collide.
void rate(Store& store, int32_t dev, int64_t prompt, int rating, int64_t at)
{
    store.applyChange(
        ratingChange(store, dev, prompt, rating, "r" + std::to_string(prompt) + "-" + std::to_string(at), at));
}

// A late rating carries no prompt end and is marked late. The prompt must already have ended.
void rateLate(Store& store, int32_t dev, int64_t prompt, int rating, int64_t at)
{
    DeviceChange change;
    change.at = at;
    change.durable = true;
    change.state = store.deviceState(dev);
    change.rating =
        RatingRow{"late" + std::to_string(prompt) + "-" + std::to_string(at), prompt, dev, rating, true, at};
    store.applyChange(change);
}

// Builds the expected counts for the four-level scale. Levels with count 0 are left out of the
// map, so they must not appear in the store's counts either. For example, {1, 1, 0, 0} gives
// levels {4,1} = 1 and {4,2} = 1 only.
RollupCounts counts(int64_t invitations, std::array<int64_t, 4> levels, int64_t timeouts, int64_t superseded,
                    int64_t late)
{
    RollupCounts c;
    c.invitations = invitations;
    for (size_t i = 0; i < levels.size(); ++i)
        if (levels[i])
            c.levels[{4, int(i) + 1}] = levels[i];
    c.timeouts = timeouts;
    c.superseded = superseded;
    c.late = late;
    return c;
}

// Keys the rows by their key, so report comparisons do not depend on the order of rows.
std::map<std::string, RollupCounts> byKey(const std::vector<RollupRow>& rows)
{
    std::map<std::string, RollupCounts> map;
    for (const RollupRow& row : rows)
        map[row.key] = row.counts;
    return map;
}

class StoreRollups : public StoreContract
{
protected:
    // Reopens only if the base setup found a database. After a fatal failure there is nothing to
    // reopen.
    void SetUp() override
    {
        StoreContract::SetUp();
        if (HasFatalFailure())
            return;
        reopenIn("Asia/Shanghai");
    }
    // Reopens the same database under a time zone, which decides the local day a prompt opens on.
    void reopenIn(const std::string& zone)
    {
        m_store.reset();
        StoreOptions options = m_db->options();
        options.timeZone = zone;
        m_store = openStore(options);
    }

    // Two departments, three staff, two devices, two days, every way a prompt ends.
    void fill()
    {
        const DutySnapshot li = onDuty("li", "D1", "B1");
        const DutySnapshot wang = onDuty("wang", "D1", "B1");
        const DutySnapshot zhao = onDuty("zhao", "D2", "B2");
        Store& s = store();
        // On the 16th at 9h, 10h and 11h, on device 1, with "li" on duty. The first two prompts
        // are rated 1 and 2. The third times out after 40 s, gets a late 4, and is then
        // superseded.
        rate(s, 1, openFor(s, 1, kDec16 + 9 * kHour, li), 1, kDec16 + 9 * kHour + 5000);
        rate(s, 1, openFor(s, 1, kDec16 + 10 * kHour, li), 2, kDec16 + 10 * kHour + 5000);
        const int64_t timedOut = openFor(s, 1, kDec16 + 11 * kHour, li);
        endPrompt(s, 1, timedOut, PromptEnd::Timeout, kDec16 + 11 * kHour + 40'000);
        rateLate(s, 1, timedOut, 4, kDec16 + 11 * kHour + 50'000);
        endPrompt(s, 1, timedOut, PromptEnd::Superseded, kDec16 + 11 * kHour + 60'000); // ignored: over already
        // Opened a second before the local midnight, rated after it: the day of the opening.
        const int64_t lastOfDay = openFor(s, 2, kDec16 + 24 * kHour - 1000, wang);
        rate(s, 2, lastOfDay, 4, kDec16 + 24 * kHour + 2000);
        const int64_t superseded = openFor(s, 2, kDec16 + 25 * kHour, wang);
        endPrompt(s, 2, superseded, PromptEnd::Superseded, kDec16 + 25 * kHour + 1000);
        // On the 17th, "zhao" rates 3 and 4. The prompt at 28h, 04:00 of the 17th, is left open.
        rate(s, 2, openFor(s, 2, kDec16 + 26 * kHour, zhao), 3, kDec16 + 26 * kHour + 1000);
        rate(s, 2, openFor(s, 2, kDec16 + 27 * kHour, zhao), 4, kDec16 + 27 * kHour + 1000);
        openFor(s, 1, kDec16 + 28 * kHour, li); // still open
    }
};

TEST_P(StoreRollups, EveryEndOfAPromptCountsOnceOnTheDayAndDutyOfItsOpening)
{
    fill();
    // Over both days "li" has four prompts: three on the 16th and the open one on the 17th. There
    // are two levels, one timeout and one late rating. The late 4 counts as late, not as a level,
    // and the superseded end after the timeout counts for nothing.
    const auto byStaff = byKey(store().rollupReport(RollupTable::Daily, 20261216, 20261217, RollupColumn::Staff, {}));
    EXPECT_EQ(byStaff.size(), 3u);
    EXPECT_EQ(byStaff.at("li"), counts(4, {1, 1, 0, 0}, 1, 0, 1));
    EXPECT_EQ(byStaff.at("wang"), counts(2, {0, 0, 0, 1}, 0, 1, 0));
    EXPECT_EQ(byStaff.at("zhao"), counts(2, {0, 0, 1, 1}, 0, 0, 0));

    // The 16th: "li"'s three prompts plus "wang"'s prompt before midnight, so 4. The 17th:
    // "wang"'s superseded prompt, "zhao"'s two and "li"'s open one, so 4.
    const auto byDay = byKey(store().rollupReport(RollupTable::Daily, 20261216, 20261217, RollupColumn::Day, {}));
    EXPECT_EQ(byDay.at("20261216"), counts(4, {1, 1, 0, 1}, 1, 0, 1));
    EXPECT_EQ(byDay.at("20261217"), counts(4, {0, 0, 1, 1}, 0, 1, 0));

    // The earliest prompt opened at 9h on the 16th, so its stored local day is 20261216.
    const std::optional<PromptRecord> first = store().findPrompt(store().prompts(0, kDec16 * 2).front().id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->localDay, 20261216);

    // Department rows come in code order, each labelled with its department name.
    const auto rows = store().rollupReport(RollupTable::Daily, 20261201, 20261231, RollupColumn::Department, {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::make_tuple(rows[0].key, rows[0].label, rows[1].key, rows[1].label),
              std::make_tuple(std::string("D1"), std::string("部门D1"), std::string("D2"), std::string("部门D2")));
}

TEST_P(StoreRollups, RollupsAgreeWithTheRawRowsAndARebuildByEveryColumnAndFilter)
{
    fill();
    const std::pair<RollupColumn, const char*> columns[] = {
        {RollupColumn::Staff, "staff"},   {RollupColumn::Department, "department"},
        {RollupColumn::Branch, "branch"}, {RollupColumn::Device, "device"},
        {RollupColumn::Day, "day"},       {RollupColumn::Month, "month"},
    };
    // The filter's fields are login, department, branch, device and a list of allowed branches.
    // The last two cases match nobody, one through a quoted string used as a code.
    const std::pair<ReportFilter, const char*> filters[] = {
        {{}, "all"},
        {{{}, "D1", {}, {}}, "D1"},
        {{"wang", {}, {}, {}}, "wang"},
        {{{}, {}, "B2", 2}, "B2 on 2"},
        {{{}, {}, {}, 1}, "device 1"},
        {{{}, {}, {}, {}, {"B2"}}, "branches B2"},
        {{{}, "D1", {}, {}, {"B1", "B2"}}, "D1 of branches B1, B2"},
        {{{}, {}, "B1", {}, {"B1", "B2"}}, "B1 of branches B1, B2"},
        {{{}, {}, {}, {}, {"B3", "B1' OR '1'='1"}}, "branches of nobody"},
        {{{}, "", {}, {}}, "nobody's department"},
    };
    // For every column and filter, the daily roll-up and the monthly roll-up (except by day) must
    // equal a report computed from the raw rows.
    auto check = [&](const char* when) {
        for (const auto& [column, columnName] : columns) {
            for (const auto& [filter, filterName] : filters) {
                SCOPED_TRACE(std::string(when) + ", " + columnName + ", " + filterName);
                const auto raw = byKey(store().rawReport(20261201, 20261231, column, filter));
                EXPECT_EQ(byKey(store().rollupReport(RollupTable::Daily, 20261201, 20261231, column, filter)), raw);
                if (column != RollupColumn::Day) {
                    EXPECT_EQ(byKey(store().rollupReport(RollupTable::Monthly, 202612, 202612, column, filter)), raw);
                }
            }
        }
    };
    check("live");
    // 8 matches the eight prompts that fill opens.
    EXPECT_EQ(store().rebuildRollups(), 8);
    check("rebuilt");
    // Ranges cut where they say.
    EXPECT_EQ(byKey(store().rollupReport(RollupTable::Daily, 20261217, 20261217, RollupColumn::Staff, {})).count("li"),
              1u); // the open prompt of the 17th
    // Ranges after the data, or a month before it, give no rows.
    EXPECT_TRUE(store().rollupReport(RollupTable::Daily, 20261218, 20261231, RollupColumn::Staff, {}).empty());
    EXPECT_TRUE(store().rollupReport(RollupTable::Monthly, 202611, 202611, RollupColumn::Staff, {}).empty());
}

TEST_P(StoreRollups, ALevelOfAnotherScaleIsCountedApartLiveAndRebuilt)
{
    // The site's scale changes to five levels: the prompts opened before it keep their four, the
    // one opened after it has five, and each level of each scale is counted apart.
    fill();
    // From now on new prompts use a five-level scale. The prompts already stored keep four levels.
    store().setSiteScale(5);
    const DutySnapshot li = onDuty("li", "D1", "B1");
    const int64_t five = openFor(store(), 1, kDec16 + 12 * kHour, li);
    EXPECT_EQ(store().findPrompt(five)->scale, 5);
    rate(store(), 1, five, 5, kDec16 + 12 * kHour + 5000);
    EXPECT_EQ(store().deviceState(1).promptScale, 5);
    // "li" now has five prompts, and the five-level rating counts under {5,5} beside the old
    // four-level counts.
    RollupCounts expected = counts(5, {1, 1, 0, 0}, 1, 0, 1);
    expected.levels[{5, 5}] = 1;
    // The same counts must come out of the live roll-ups, the rebuilt roll-ups and the raw rows.
    for (const char* when : {"live", "rebuilt"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "rebuilt")
            store().rebuildRollups();
        const auto daily = byKey(store().rollupReport(RollupTable::Daily, 20261216, 20261217, RollupColumn::Staff, {}));
        EXPECT_EQ(daily.at("li"), expected);
        EXPECT_EQ(byKey(store().rollupReport(RollupTable::Monthly, 202612, 202612, RollupColumn::Staff, {})).at("li"),
                  expected);
        EXPECT_EQ(byKey(store().rawReport(20261216, 20261217, RollupColumn::Staff, {})).at("li"), expected);
    }
    // Levels are matched as {scale, level} pairs. {4,5} matches nothing, and {4,4} with {5,5}
    // matches the two 4/4 ratings and the 5/5 one.
    EXPECT_EQ(store().ratedPrompts(20261216, 20261217, {{5, 5}}, {}).size(), 1u);
    EXPECT_EQ(store().ratedPrompts(20261216, 20261217, {{4, 5}}, {}).size(), 0u);
    EXPECT_EQ(store().ratedPrompts(20261216, 20261217, {{4, 4}, {5, 5}}, {}).size(), 3u);
}

TEST_P(StoreRollups, APromptTakesItsDevicesBranchsScaleAsItOpensAndKeepsIt)
{
    store().addCode(CodeList::Branches, {"B5", "五级网点"});
    // A branch scale of 0 means the branch follows the site's scale, as the third step shows.
    store().setBranchScale("B5", 5);
    store().addDevice({1, "1号窗口", "B5", kDec16});
    store().addDevice({2, "2号窗口", "B4", kDec16}); // a branch of the site's scale
    // Setting the scale of an unknown branch is a conflict.
    EXPECT_THROW(store().setBranchScale("B9", 3), StoreConflict);
    const DutySnapshot li = onDuty("li", "D1", "B1");
    struct Step
    {
        const char* what;
        std::function<void()> change;
        int dev1;
        int dev2;
    } steps[] = {
        {"the branch's own and the site's", [] {}, 5, 4},
        {"the site's changed", [&] { store().setSiteScale(3); }, 5, 3},
        {"the branch back to the site's", [&] { store().setBranchScale("B5", 0); }, 3, 3},
        {"a device moved to a branch of its own scale",
         [&] {
             store().removeDevice(2);
             store().addDevice({2, "2号窗口", "B5", kDec16});
             store().setBranchScale("B5", 4);
         },
         4, 4},
    };
    // Each step changes a setting and then opens one prompt on each device, a second apart. The
    // prompt and the device state must both show the scale expected for that device.
    int64_t at = kDec16 + kHour;
    std::vector<std::pair<int64_t, int>> opened;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const auto& [dev, expected] : {std::pair{1, step.dev1}, std::pair{2, step.dev2}}) {
            const int64_t prompt = openFor(store(), dev, at += 1000, li);
            EXPECT_EQ(store().findPrompt(prompt)->scale, expected);
            EXPECT_EQ(store().deviceState(dev).promptScale, expected);
            opened.emplace_back(prompt, expected);
        }
    }
    // Every prompt kept the scale it opened with, whatever changed after.
    for (const auto& [prompt, scale] : opened)
        EXPECT_EQ(store().findPrompt(prompt)->scale, scale);
    const auto branches = store().listCodes(CodeList::Branches);
    // The branch list reports the scale B5 was last set to. B4, which was never given a scale,
    // reports 0.
    EXPECT_EQ(std::find_if(branches.begin(), branches.end(), [](const NamedCode& b) { return b.code == "B5"; })->scale,
              4);
    EXPECT_EQ(store().findCode(CodeList::Branches, "B4")->scale, 0);

    // A rating is of its prompt's scale, whatever the change says.
    const int64_t prompt = openFor(store(), 1, at += 1000, li);
    DeviceChange change = ratingChange(store(), 1, prompt, 4, "four-of-four", at + 500);
    // The change claims scale 5, but the stored rating takes its prompt's scale, 4.
    change.rating->scale = 5;
    store().applyChange(change);
    EXPECT_EQ(store().findRating("four-of-four")->scale, 4);
}

TEST_P(StoreContract, ANewDatabaseTakesTheScaleItIsFirstOpenedWithAndKeepsIt)
{
    // The fixture's database is new and took the standard scale; the setting does not change it.
    EXPECT_EQ(store().siteScale(), 4);
    StoreOptions options = m_db->options();
    options.seedScale = 5;
    m_store.reset();
    // Reopening an existing database with another seed scale leaves its stored scale unchanged.
    m_store = openStore(options);
    EXPECT_EQ(store().siteScale(), 4);
    store().setSiteScale(3);
    // A scale set through the store survives a reopen.
    reopen();
    EXPECT_EQ(store().siteScale(), 3);

    const std::unique_ptr<TestDatabase> fresh = TestDatabase::make(GetParam());
    StoreOptions seeded = fresh->options();
    seeded.seedScale = 5;
    // Only a new database takes the seed scale it is first opened with.
    EXPECT_EQ(openStore(seeded)->siteScale(), 5);
}

TEST_P(StoreRollups, RebuildGivesPromptsStoredBeforeTheRollupsTheirDayAndCounts)
{
    fill();
    const auto before = byKey(store().rollupReport(RollupTable::Daily, 20261201, 20261231, RollupColumn::Day, {}));
    m_store.reset();
    // With the roll-ups removed, reports are empty and prompts have no local day (0) until a
    // rebuild.
    m_db->forgetRollups();
    reopenIn("Asia/Shanghai");
    EXPECT_TRUE(store().rollupReport(RollupTable::Daily, 20261201, 20261231, RollupColumn::Day, {}).empty());
    EXPECT_EQ(store().findPrompt(store().prompts(0, kDec16 * 2).front().id)->localDay, 0);

    // The rebuild restores the local day and reproduces the daily counts from before, and the
    // monthly counts agree with the raw rows.
    EXPECT_EQ(store().rebuildRollups(), 8);
    EXPECT_EQ(store().findPrompt(store().prompts(0, kDec16 * 2).front().id)->localDay, 20261216);
    EXPECT_EQ(byKey(store().rollupReport(RollupTable::Daily, 20261201, 20261231, RollupColumn::Day, {})), before);
    EXPECT_EQ(byKey(store().rollupReport(RollupTable::Monthly, 202612, 202612, RollupColumn::Staff, {})),
              byKey(store().rawReport(20261201, 20261231, RollupColumn::Staff, {})));
}

TEST_P(StoreRollups, ARefusedChangeLeavesTheRollupsAsTheyWere)
{
    const DutySnapshot li = onDuty("li", "D1", "B1");
    // One rated prompt and one open prompt for "li", both on the 16th.
    const int64_t rated = openFor(store(), 1, kDec16 + kHour, li);
    rate(store(), 1, rated, 1, kDec16 + kHour + 1000);
    const int64_t open = openFor(store(), 1, kDec16 + 2 * kHour, li);
    const auto before = store().rollupReport(RollupTable::Daily, 20261216, 20261216, RollupColumn::Staff, {});
    // The same rating id again: the whole change is refused, its end of the prompt too.
    EXPECT_THROW(store().applyChange(ratingChange(
                     store(), 1, open, 2, "r" + std::to_string(rated) + "-" + std::to_string(kDec16 + kHour + 1000),
                     kDec16 + 2 * kHour + 1000)),
                 StoreConflict);
    EXPECT_EQ(byKey(store().rollupReport(RollupTable::Daily, 20261216, 20261216, RollupColumn::Staff, {})),
              byKey(before));
    // The counts for the 16th stay at two prompts and one rating of level 1. The refused end of
    // the open prompt left no trace.
    EXPECT_EQ(byKey(before).at("li"), counts(2, {1, 0, 0, 0}, 0, 0, 0));
}

TEST_P(StoreRollups, TheDayOfAPromptIsTheZonesOfItsOpening)
{
    // 2026-12-16 23:30 in Shanghai is 16:30 in Berlin: the same instant, another day.
    const int64_t at = kDec16 + 23 * kHour + 30 * 60'000;
    // Opened while the store runs in the Shanghai zone, at 23:30 local time on the 16th.
    const int64_t inShanghai = openFor(store(), 1, at, onDuty("li", "D1", "B1"));
    reopenIn("Europe/Berlin");
    // One hour later, while the store runs in the Berlin zone. In Shanghai that is 00:30 on the
    // 17th, but the local day is taken in the zone that was in use, so it is still the 16th.
    const int64_t inBerlin = openFor(store(), 2, at + 60 * 60'000, onDuty("li", "D1", "B1")); // Berlin 17:30
    EXPECT_EQ(store().findPrompt(inShanghai)->localDay, 20261216);
    EXPECT_EQ(store().findPrompt(inBerlin)->localDay, 20261216);
    // Rebuilding under another zone keeps each prompt on the day it was counted on.
    reopenIn("Asia/Shanghai");
    // After a rebuild in the Shanghai zone, both devices still count on the 16th. A rebuild that
    // recomputed the day would put device 2 on the 17th and leave one row.
    store().rebuildRollups();
    EXPECT_EQ(byKey(store().rollupReport(RollupTable::Daily, 20261216, 20261216, RollupColumn::Device, {})).size(), 2u);
}

TEST_P(StoreRollups, RatedPromptsOfALevelFollowTheFilter)
{
    fill();
    // The two 4/4 ratings are "wang"'s, rated at 24h + 2 s, and "zhao"'s. "li"'s late 4 is not a
    // level.
    const auto all = store().ratedPrompts(20261216, 20261217, {{4, 4}}, {});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::make_tuple(all[0].duty.login, all[0].dev, all[0].endedAt, all[1].duty.login),
              std::make_tuple(std::string("wang"), 2, kDec16 + 24 * kHour + 2000, std::string("zhao")));
    // Only "wang"'s prompt opened on the 16th.
    EXPECT_EQ(store().ratedPrompts(20261216, 20261216, {{4, 4}}, {}).size(), 1u);
    EXPECT_EQ(store().ratedPrompts(20261216, 20261217, {{4, 4}}, {{}, "D2", {}, {}}).size(), 1u);
    // Device 1 with "li" on duty has one rating of level 1.
    EXPECT_EQ(store().ratedPrompts(20261216, 20261217, {{4, 1}}, {"li", {}, {}, 1}).size(), 1u);
    EXPECT_TRUE(store().ratedPrompts(20261216, 20261217, {{4, 2}}, {"zhao", {}, {}, {}}).empty());
}

TEST_P(StoreRollups, AnAccountsBranchesKeepEveryReportAndListToThem)
{
    fill(); // li and wang in B1, zhao in B2
    const ReportFilter onlyB2{{}, {}, {}, {}, {"B2"}};
    // B9 has no data, so only B2 gets a row, holding "zhao"'s two prompts.
    const auto byBranch = byKey(store().rollupReport(RollupTable::Daily, 20261201, 20261231, RollupColumn::Branch,
                                                     {{}, {}, {}, {}, {"B2", "B9"}}));
    ASSERT_EQ(byBranch.size(), 1u);
    EXPECT_EQ(byBranch.at("B2"), counts(2, {0, 0, 1, 1}, 0, 0, 0));
    EXPECT_EQ(byKey(store().rollupReport(RollupTable::Monthly, 202612, 202612, RollupColumn::Staff, onlyB2)),
              byKey(store().rollupReport(RollupTable::Daily, 20261201, 20261231, RollupColumn::Staff, onlyB2)));
    // A drill-down into another branch's staff member finds nothing.
    EXPECT_TRUE(store()
                    .rollupReport(RollupTable::Daily, 20261201, 20261231, RollupColumn::Day, {"li", {}, {}, {}, {"B2"}})
                    .empty());

    // Of the two 4/4 ratings, only "zhao"'s is in B2. Allowing both branches gives both.
    const auto dissatisfied = store().ratedPrompts(20261216, 20261217, {{4, 4}}, onlyB2);
    ASSERT_EQ(dissatisfied.size(), 1u);
    EXPECT_EQ(dissatisfied[0].duty.login, "zhao");
    EXPECT_EQ(store().ratedPrompts(20261216, 20261217, {{4, 4}}, {{}, {}, {}, {}, {"B1", "B2"}}).size(), 2u);

    auto logins = [](const std::vector<StoredRating>& ratings) {
        std::set<std::string> seen;
        for (const StoredRating& r : ratings)
            seen.insert(r.duty.login + "/" + r.duty.branch);
        return seen;
    };
    // ratings() applies the branch list too. Allowing both branches returns every rating, and a
    // code that looks like SQL returns none.
    EXPECT_EQ(logins(store().ratings(0, kDec16 * 2, ReportFilter{{}, {}, {}, {}, {"B2"}})),
              (std::set<std::string>{"zhao/B2"}));
    EXPECT_EQ(logins(store().ratings(0, kDec16 * 2, ReportFilter{{}, {}, {}, {}, {"B1"}})),
              (std::set<std::string>{"li/B1", "wang/B1"}));
    EXPECT_EQ(store().ratings(0, kDec16 * 2, ReportFilter{{}, {}, {}, {}, {"B1", "B2"}}).size(),
              store().ratings(0, kDec16 * 2).size());
    EXPECT_TRUE(store().ratings(0, kDec16 * 2, ReportFilter{{}, {}, {}, {}, {"B1' OR '1'='1"}}).empty());
}

// Every StoreRollups test runs against both backends, each named by its backend.
INSTANTIATE_TEST_SUITE_P(Backends, StoreRollups, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// --- directory changes from the manager's pages

TEST_P(StoreContract, ARenameChangesThatDevicesNameAlone)
{
    store().addDevice({4, "4号窗口", "B01", 1000});
    store().addDevice({5, "5号窗口", "B01", 1000});
    // The new name is stored verbatim, quotes and all. Renaming an unknown device returns false
    // and creates no device.
    EXPECT_TRUE(store().renameDevice(4, "贵宾室 '; DROP TABLE devices; --"));
    EXPECT_FALSE(store().renameDevice(6, "无此设备"));
    EXPECT_FALSE(store().findDevice(6));
    const std::optional<Device> renamed = store().findDevice(4);
    ASSERT_TRUE(renamed);
    // Only the name changes; the branch, the time added and the other device stay as they were.
    EXPECT_EQ(std::make_tuple(renamed->name, renamed->branch, renamed->addedAt),
              std::make_tuple(std::string("贵宾室 '; DROP TABLE devices; --"), std::string("B01"), int64_t(1000)));
    EXPECT_EQ(store().findDevice(5)->name, "5号窗口");
}

// Every StoreContract test runs once against SQLite and once against PostgreSQL, named by its
// backend.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
