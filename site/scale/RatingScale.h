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
// which count as satisfied and which as bad. The store keeps a rating as its level's value and
// counts each level apart; what a level means is read here, by the device service, the pages,
// the reports and their CSV, and (as JSON) by the evaluator and reports pages.
class RatingScale
{
public:
    // The scale that every site has had: four levels, the two best satisfied, the worst bad.
    static const RatingScale& standard();
    // A scale from its JSON form (toJson's); throws std::invalid_argument with the fault.
    static RatingScale fromJson(const nlohmann::json& scale);

    const std::vector<RatingLevel>& levels() const { return m_levels; }
    // The level of that value, or nothing when the scale has none.
    const RatingLevel* level(int value) const;
    // The value of the level of that name.
    std::optional<int> valueOf(const std::string& name) const;
    std::vector<int> badValues() const;
    // "1 to 4 or one of" the names: what a rating may be, for refusals.
    std::string choicesText() const;

    // The satisfied ratings among the counts.
    int64_t satisfied(const RollupCounts& counts) const;
    // The counted ratings of each level, in the scale's order.
    std::vector<int64_t> perLevel(const RollupCounts& counts) const;

    nlohmann::json toJson() const;

private:
    std::vector<RatingLevel> m_levels;
};
