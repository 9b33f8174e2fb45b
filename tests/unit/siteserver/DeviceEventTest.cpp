// What one instance tells the others of a device change, read back as it was written, and kept
// within what PostgreSQL's NOTIFY carries.

#include "device/DeviceEvent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tuple>

namespace {

// Every field holds a distinct non-default value, so a field that is dropped or swapped in transit
// shows up in the comparison.
DeviceState busyState()
{
    DeviceState s;
    s.dev = 7;
    s.duty = DutySnapshot{"demo", "A1024", "张伟", "D01", "个人业务部", "B07", 5};
    s.paused = false;
    s.screen = "rating";
    s.notice = "今日理财产品售罄";
    s.noticeUntil = 1'766'000'060'000;
    s.promptId = 9'000'000'001;
    s.promptScale = 5;
    s.waitSeconds = 30;
    s.deadline = 1'766'000'030'000;
    s.lastRating = 2;
    s.lastRatingScale = 3;
    s.lastRatingAt = 1'766'000'000'000;
    s.updatedAt = 1'766'000'000'123;
    return s;
}

// All fields of a state in one tuple, duty as an optional tuple, so one EXPECT_EQ compares whole
// states.
auto fields(const DeviceState& s)
{
    std::optional<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, int>> d;
    if (s.duty)
        d = std::make_tuple(s.duty->login, s.duty->workNo, s.duty->name, s.duty->deptCode, s.duty->deptName,
                            s.duty->branch, s.duty->star);
    return std::make_tuple(s.dev, d, s.paused, s.screen, s.notice, s.noticeUntil, s.promptId, s.promptScale,
                           s.waitSeconds, s.deadline, s.lastRating, s.lastRatingScale, s.lastRatingAt, s.updatedAt);
}

} // namespace

TEST(DeviceEvent, ReadsBackAsWrittenOrLeavesOutWhatDoesNotFit)
{
    // 4000 bytes; with the state and one speech it no longer fits, and doubled as speech it fits
    // even without the state.
    const std::string longText(4000, 'x'); // a notice near its limit, shown and said
    struct Case
    {
        const char* what;
        std::string notice;
        std::string said;
        bool stateKept;
        bool saysKept;
    } cases[] = {
        {"a prompt with its speech", "今日理财产品售罄", "请您对本次服务做出评价", true, true},
        {"nobody on duty", "", "", true, true},
        {"a long notice shown and said: the state is read by the listener", longText, longText, false, true},
        {"too long even without the state: shown, not said", longText, longText + longText, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceEvent event;
        event.dev = 7;
        event.state = busyState();
        event.state->notice = c.notice;
        // The empty-notice case also takes the duty away, covering a state with nobody on duty.
        if (c.notice.empty())
            event.state->duty.reset();
        if (!c.said.empty())
            event.says.push_back({"0123456789abcdef0123456789abcdef", c.said});
        const std::string text = event.encode();
        // Whatever is dropped, the encoded text never exceeds the store's event limit.
        EXPECT_LE(text.size(), Store::kMaxEventBytes);
        const std::optional<DeviceEvent> read = DeviceEvent::decode(text);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->dev, 7);
        // The state is dropped first, and the speech only when it is too long even alone; dev
        // always survives.
        ASSERT_EQ(bool(read->state), c.stateKept);
        if (c.stateKept) {
            EXPECT_EQ(fields(*read->state), fields(*event.state));
        }
        ASSERT_EQ(read->says.size(), c.saysKept ? event.says.size() : 0u);
        if (c.saysKept && !event.says.empty()) {
            EXPECT_EQ(read->says[0].id, event.says[0].id);
            EXPECT_EQ(read->says[0].text, event.says[0].text);
        }
    }
}

TEST(DeviceEvent, AnInstanceNotYetUpgradedSendsNoticesWithoutAnEnd)
{
    DeviceEvent event;
    event.dev = 7;
    event.state = busyState();
    nlohmann::json older = nlohmann::json::parse(event.encode());
    // The field that an older sender never writes; decode must read its absence as 0.
    older["state"].erase("noticeUntil");
    const std::optional<DeviceEvent> read = DeviceEvent::decode(older.dump());
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->state);
    event.state->noticeUntil = 0;
    EXPECT_EQ(fields(*read->state), fields(*event.state));
}

TEST(DeviceEvent, AnythingElseIsNotAnEvent)
{
    // Rejected: empty text, text that is not JSON, an array, a missing dev or says, another type,
    // dev as a string, a says entry that is not an object, a state without its fields, and a state
    // that is an array.
    for (const char* text : {"", "not json", "[]", R"({"type":"device"})", R"({"type":"other","dev":7,"says":[]})",
                             R"({"type":"device","dev":"7","says":[]})", R"({"type":"device","dev":7,"says":[1]})",
                             R"({"type":"device","dev":7,"says":[],"state":{"duty":null}})",
                             R"({"type":"device","dev":7,"says":[],"state":[]})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DeviceEvent::decode(text));
    }
}
