/*
 * Checks RatingScale, an ordered list of rating levels that runs from the best level at value 1
 * downward. It covers the built-in four-level scale, the stored three-, four- and five-level
 * scales reached through withLevels and stored, scales read from JSON, and the exact error text
 * for each kind of malformed JSON scale. Tallies come in as RollupCounts, whose levels map a
 * (scale size, level value) pair to a count. satisfied, perLevel and satisfiedOfAll each use only
 * the entries they can place in a scale, as the sums below show.
 */
#include "scale/RatingScale.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(RatingScale, TheStandardScaleIsTheFourLevelsOfEverySite)
{
    const RatingScale& scale = RatingScale::standard();
    ASSERT_EQ(scale.levels().size(), 4u);
    std::vector<std::tuple<int, std::string, bool, bool>> levels;
    for (const RatingLevel& l : scale.levels())
        levels.emplace_back(l.value, l.name, l.satisfied, l.bad);
    EXPECT_EQ(levels, (std::vector<std::tuple<int, std::string, bool, bool>>{{1, "非常满意", true, false},
                                                                             {2, "满意", true, false},
                                                                             {3, "一般", false, false},
                                                                             {4, "不满意", false, true}}));
    EXPECT_EQ(scale.badValues(), std::vector<int>{4});
    EXPECT_EQ(scale.valueOf("一般"), 3);
    EXPECT_EQ(scale.valueOf("很好"), std::nullopt);
    // Values outside 1 to size give a null level rather than an index past the end, at both ends.
    EXPECT_EQ(scale.level(0), nullptr);
    EXPECT_EQ(scale.level(5), nullptr);
    EXPECT_EQ(scale.choicesText(), "1 to 4 or one of 非常满意, 满意, 一般, 不满意");

    RollupCounts counts;
    // Keys are (scale size, value) pairs, so only the size-4 entries count here. satisfied sums
    // values 1 and 2, 3 + 2 = 5. perLevel puts 0 at the absent value 3. The {5, 1} entry of seven
    // is left out of both.
    counts.levels = {{{4, 1}, 3}, {{4, 2}, 2}, {{4, 4}, 5}, {{5, 1}, 7}};
    EXPECT_EQ(scale.satisfied(counts), 5);
    EXPECT_EQ(scale.perLevel(counts), (std::vector<int64_t>{3, 2, 0, 5}));
    // What the pages are sent reads back as the same scale.
    EXPECT_EQ(RatingScale::fromJson(scale.toJson()).toJson(), scale.toJson());
}

TEST(RatingScale, TheSitesScalesAreTheirLevelsWithTheirSatisfiedAndBadSets)
{
    struct Case
    {
        int levels;
        std::vector<std::string> names;
        std::vector<int> satisfied;
        std::vector<int> bad;
    } cases[] = {
        {3, {"满意", "基本满意", "不满意"}, {1, 2}, {3}},
        {4, {"非常满意", "满意", "一般", "不满意"}, {1, 2}, {4}},
        // GB/T 39734-2020: 好评 the three best, 差评 the two worst.
        {5, {"非常满意", "满意", "基本满意", "不满意", "非常不满意"}, {1, 2, 3}, {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        // withLevels hands out a pointer to a shared stored scale, so its address equals that of
        // stored(levels) and, for four, that of standard(). A size with no stored scale gives
        // nullptr.
        const RatingScale* scale = RatingScale::withLevels(c.levels);
        ASSERT_TRUE(scale);
        EXPECT_EQ(scale->size(), c.levels);
        std::vector<std::string> names;
        std::vector<int> satisfied;
        for (const RatingLevel& level : scale->levels()) {
            names.push_back(level.name);
            if (level.satisfied)
                satisfied.push_back(level.value);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(satisfied, c.satisfied);
        EXPECT_EQ(scale->badValues(), c.bad);
        EXPECT_EQ(RatingScale::fromJson(scale->toJson()).toJson(), scale->toJson());
        EXPECT_EQ(&RatingScale::stored(c.levels), scale);
    }
    EXPECT_EQ(&RatingScale::standard(), RatingScale::withLevels(4));
    for (const int none : {0, 1, 2, 6, 10})
        EXPECT_EQ(RatingScale::withLevels(none), nullptr) << none;
    EXPECT_EQ(RatingScale::sizesText(), "3, 4 or 5");

    // Each level is read in its own scale: 基本满意 of three and of five, 一般 of four, and a level
    // no scale has.
    RollupCounts counts;
    // The satisfied levels are 1 and 2 of three, 1 and 2 of four, and 1 to 3 of five. So only
    // {3,2} = 1 and {5,3} = 100 count, giving 101. {4,3} is neither satisfied nor bad, {5,4} is
    // bad, and size 7 has no scale, yet scales() still lists 7.
    counts.levels = {{{3, 2}, 1}, {{4, 3}, 10}, {{5, 3}, 100}, {{5, 4}, 1000}, {{7, 1}, 5}};
    EXPECT_EQ(RatingScale::satisfiedOfAll(counts), 101);
    EXPECT_EQ(counts.scales(), (std::vector<int>{3, 4, 5, 7}));
}

TEST(RatingScale, AScaleOfOtherLevelsIsData)
{
    // A scale read from JSON needs no stored size: its satisfied and bad sets come from each
    // level's own flags, so the level without a bad flag stays out of badValues.
    const RatingScale five = RatingScale::fromJson(json::parse(R"([
        {"value": 1, "name": "很好", "colour": "#1e7e34", "face": "M26 58 Q50 86 74 58", "satisfied": true},
        {"value": 2, "name": "好", "colour": "#557f14", "face": "M32 62 Q50 76 68 62", "satisfied": true},
        {"value": 3, "name": "一般", "colour": "#b45c00", "face": "M32 66 L68 66"},
        {"value": 4, "name": "差", "colour": "#c62828", "face": "M30 72 Q50 52 70 72", "bad": true},
        {"value": 5, "name": "很差", "colour": "#8e0000", "face": "M30 76 Q50 48 70 76", "bad": true}])"));
    EXPECT_EQ(five.badValues(), (std::vector<int>{4, 5}));
    RollupCounts counts;
    // perLevel sizes its result by this scale's five levels, so the counts for values 1 and 5 land
    // in the first and last slots.
    counts.levels = {{{5, 1}, 1}, {{5, 5}, 2}};
    EXPECT_EQ(five.perLevel(counts), (std::vector<int64_t>{1, 0, 0, 0, 2}));
}

TEST(RatingScale, ABrokenScaleIsRefusedWithItsFault)
{
    // Builds one well-formed level. Each case below breaks one rule of it, so the thrown message
    // must name that rule.
    const auto level = [](int value, const std::string& name) {
        return json{{"value", value}, {"name", name}, {"colour", "#123456"}, {"face", "M32 66 L68 66"}};
    };
    json badColour = json::array({level(1, "好")});
    badColour[0]["colour"] = "red";
    json markupFace = json::array({level(1, "好")});
    markupFace[0]["face"] = "M0 0\"/><script>";
    json both = json::array({level(1, "好")});
    both[0]["satisfied"] = true;
    both[0]["bad"] = true;
    // Messages are compared whole. Level errors are numbered from 1 by position in the list, so
    // the values 1, 3 report their gap at level 2.
    const std::pair<json, std::string> cases[] = {
        {json::array(), "a rating scale is a list of 1 to 10 levels"},
        {json::object(), "a rating scale is a list of 1 to 10 levels"},
        {json::array({level(2, "好")}), "level 1: the values run 1, 2, ... from the best level"},
        {json::array({level(1, "好"), level(3, "差")}), "level 2: the values run 1, 2, ... from the best level"},
        {json::array({level(1, "")}), "level 1: a name of 1 to 64 bytes is needed"},
        {json::array({level(1, "好"), level(2, "好")}), "level 2: the name 好 is another level's"},
        {badColour, "level 1: the colour is #rrggbb"},
        {markupFace, "level 1: the face is an SVG path of commands and numbers"},
        {both, "level 1: a level is not both satisfied and bad"},
    };
    for (const auto& [scale, fault] : cases) {
        SCOPED_TRACE(scale.dump());
        // fromJson must throw std::invalid_argument. A normal return is recorded as a failure, and
        // an exception of any other type escapes the catch and fails the test.
        try {
            RatingScale::fromJson(scale);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), fault);
        }
    }
}
