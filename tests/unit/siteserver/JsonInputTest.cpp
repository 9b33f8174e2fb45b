/*
 * Checks that JsonInput::parseObject yields an object only for well-formed JSON objects whose
 * nesting stays within a depth bound, and that int32Member yields a value only for integer members
 * that fit in 32 bits.
 */
#include "common/JsonInput.h"

#include <gtest/gtest.h>

TEST(JsonInput, OnlyObjectsWithinTheDepthBound)
{
    struct Case
    {
        std::string text;
        bool object;
    };
    // A hundred thousand nested arrays must be refused without failing the run; brackets inside a
    // string value must not count toward depth.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepInString = "{\"a\":\"" + std::string(1000, '[') + "\"}";
    // 33 nested arrays are refused while an object holding 30 arrays, 31 levels in all, passes, so
    // the bound lies at 31 or 32 levels.
    const std::vector<Case> cases = {
        {"{\"dev\":7}", true},
        {"[1,2]", false},
        {"7", false},
        {"{\"a\":", false},
        {"", false},
        {"{\"a\":" + deep + "}", false},
        {std::string(33, '[') + std::string(33, ']'), false},
        {"{\"a\":" + std::string(30, '[') + std::string(30, ']') + "}", true},
        {deepInString, true},
        {"{\"a\":\"\\\"[[[[\"}", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonInput::parseObject(c.text).is_object(), c.object) << c.text.substr(0, 60);
}

TEST(JsonInput, Int32Members)
{
    const auto j = nlohmann::json::parse(
        R"({"ok":7,"neg":-2147483648,"big":2147483648,"huge":18446744073709551615,"text":"7","real":7.5})");
    EXPECT_EQ(JsonInput::int32Member(j, "ok"), 7);
    EXPECT_EQ(JsonInput::int32Member(j, "neg"), INT32_MIN);
    // 2147483648 is one past INT32_MAX; strings, fractions and absent names all yield no value.
    for (const char* name : {"big", "huge", "text", "real", "missing"})
        EXPECT_FALSE(JsonInput::int32Member(j, name).has_value()) << name;
}
