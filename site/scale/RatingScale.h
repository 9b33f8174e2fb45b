#pragma once

#include "store/Rollups.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One level of a rating scale, as the customer sees it and as the reports count it.
struct RatingLevel
{
    int value = 0;          // what the page sends and the store keeps; 1 is the best
    std::string name;       // as the customer reads it
    std::string colour;     // the button's colour, #rrggbb
    std::string face;       // the mouth of the button's face: an SVG path in a 100 x 100 box
    bool satisfied = false; // counts towards the satisfaction rate
    bool bad = false;       // listed among the bad ratings of a report
};

// A rating scale as data: its levels from the best (1) down, their names, colours and faces, and
// which count as satisfied and which as bad. A site has three scales, each named by its number of
// levels: the store keeps that number with every prompt and rating, beside the level's value, and
// counts each level of each scale apart; what a level means is read here, by the device service,
// the pages, the reports and their CSV, and (as JSON) by the evaluator and reports pages.
class RatingScale
{
public:
    // The sizes of the site's scales, and the one every site has had (and a new one starts with).
    static constexpr int kSizes[] = {3, 4, 5};
    static constexpr int kStandardLevels = 4;
    // Four levels, the two best satisfied, the worst bad.
    static const RatingScale& standard();
    // The site's scale of that many levels, or nothing.
    static const RatingScale* withLevels(int levels);
    // The scale a stored number names; the standard one for a number no scale has (none is stored).
    static const RatingScale& stored(int levels);
    // "3, 4 or 5": the scales a command or a setting takes.
    static std::string sizesText();
    // The satisfied ratings among counts of any scales, each level read in its own scale.
    static int64_t satisfiedOfAll(const RollupCounts& counts);
    // A scale from its JSON form (toJson's); throws std::invalid_argument with the fault.
    static RatingScale fromJson(const nlohmann::json& scale);

    const std::vector<RatingLevel>& levels() const { return m_levels; }
    // Its number of levels, which names it in the store.
    int size() const { return int(m_levels.size()); }
    // The level of that value, or nothing when the scale has none.
    const RatingLevel* level(int value) const;
    // The value of the level of that name.
    std::optional<int> valueOf(const std::string& name) const;
    std::vector<int> badValues() const;
    // "5级": how the pages and files name the scale.
    std::string title() const;
    // "满意（5级）": a level's heading where the levels of several scales stand side by side.
    std::string levelHeading(const RatingLevel& level) const;
    // "1 to 4 or one of" the names: what a rating may be, for refusals.
    std::string choicesText() const;

    // The satisfied ratings of this scale among the counts.
    int64_t satisfied(const RollupCounts& counts) const;
    // The counted ratings of each of its levels, in the scale's order.
    std::vector<int64_t> perLevel(const RollupCounts& counts) const;

    nlohmann::json toJson() const;

private:
    std::vector<RatingLevel> m_levels;
};
