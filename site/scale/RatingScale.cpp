/*
 * Holds the site's three built-in scales as JSON text, parses each once on first use, and answers
 * questions about levels and counts. fromJson checks every level: values run 1 upward from the
 * best, names are non-empty and distinct, colours are #rrggbb, faces contain only path characters,
 * and satisfied excludes bad. The built-in scales also pass through fromJson, so they obey the
 * same rules. withLevels maps a level count to one of the three scales, and stored and standard
 * build on it. Counts are keyed by scale size and value, so methods on one scale read only keys of
 * their own size.
 */
#include "scale/RatingScale.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>
#include <stdexcept>

using nlohmann::json;

namespace {

// The site's scales, each from good to bad, green through yellow-green and amber to red, each
// colour dark enough for the white label on it. The four levels are the scale every site has had;
// the five are the national standard's (GB/T 39734-2020), whose 好评 are the three best and 差评
// the two worst; the three are the banks' short form.
const char* const kFour = R"([
    {"value": 1, "name": "非常满意", "colour": "#1e7e34", "face": "M26 58 Q50 86 74 58", "satisfied": true},
    {"value": 2, "name": "满意", "colour": "#557f14", "face": "M32 62 Q50 76 68 62", "satisfied": true},
    {"value": 3, "name": "一般", "colour": "#b45c00", "face": "M32 66 L68 66"},
    {"value": 4, "name": "不满意", "colour": "#c62828", "face": "M30 72 Q50 52 70 72", "bad": true}
])";
const char* const kFive = R"([
    {"value": 1, "name": "非常满意", "colour": "#1e7e34", "face": "M26 58 Q50 86 74 58", "satisfied": true},
    {"value": 2, "name": "满意", "colour": "#557f14", "face": "M32 62 Q50 76 68 62", "satisfied": true},
    {"value": 3, "name": "基本满意", "colour": "#7a6a00", "face": "M34 64 Q50 70 66 64", "satisfied": true},
    {"value": 4, "name": "不满意", "colour": "#c62828", "face": "M30 72 Q50 52 70 72", "bad": true},
    {"value": 5, "name": "非常不满意", "colour": "#8e0000", "face": "M28 76 Q50 46 72 76", "bad": true}
])";
const char* const kThree = R"([
    {"value": 1, "name": "满意", "colour": "#1e7e34", "face": "M26 58 Q50 86 74 58", "satisfied": true},
    {"value": 2, "name": "基本满意", "colour": "#557f14", "face": "M34 64 Q50 70 66 64", "satisfied": true},
    {"value": 3, "name": "不满意", "colour": "#c62828", "face": "M30 72 Q50 52 70 72", "bad": true}
])";

// Limits that fromJson enforces: levels per scale, and bytes (not characters) in a name and in a
// face path.
constexpr size_t kMaxLevels = 10;
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxFaceBytes = 200;

// Exactly seven characters, '#' then six hex digits of either case: "#1e7e34" passes, while
// "#1e7e3" and "1e7e34a" fail. The cast to unsigned char keeps isxdigit defined for bytes above
// 127.
bool colourText(const std::string& text)
{
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Path commands and numbers only: the face goes into the page's SVG as it stands.
bool faceText(const std::string& text)
{
    // An empty face or one longer than kMaxFaceBytes fails. Every other byte must be a digit, one
    // of the listed command letters, a space, a dot, a comma or a minus, so no quote or angle
    // bracket reaches the page's markup.
    return !text.empty() && text.size() <= kMaxFaceBytes && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) || std::strchr("MLQCHVZAmlqchvza .,-", c);
    });
}

} // namespace

const RatingScale& RatingScale::standard()
{
    // kStandardLevels is 4, a size withLevels answers, so there is always a scale to dereference
    // here.
    return *withLevels(kStandardLevels);
}

const RatingScale* RatingScale::withLevels(int levels)
{
    // Function-local statics: each constant is parsed only on the first call, with initialisation
    // that the language serialises across threads, and the returned pointers stay valid for the
    // rest of the program.
    static const RatingScale three = fromJson(json::parse(kThree));
    static const RatingScale four = fromJson(json::parse(kFour));
    static const RatingScale five = fromJson(json::parse(kFive));
    switch (levels) {
    case 3:
        return &three;
    case 4:
        return &four;
    case 5:
        return &five;
    // Any size other than 3, 4 or 5 gets null, so callers must check, or use stored instead.
    default:
        return nullptr;
    }
}

const RatingScale& RatingScale::stored(int levels)
{
    const RatingScale* scale = withLevels(levels);
    // For example, stored(7) gives the four-level scale.
    return scale ? *scale : standard();
}

std::string RatingScale::sizesText()
{
    std::string text;
    // With {3, 4, 5}: "3", then ", 4", then " or 5", giving "3, 4 or 5". The separator is chosen
    // by comparing each value with the last one, so this relies on the sizes being distinct.
    for (const int levels : kSizes)
        text += (text.empty() ? "" : levels == kSizes[std::size(kSizes) - 1] ? " or " : ", ") + std::to_string(levels);
    return text;
}

int64_t RatingScale::satisfiedOfAll(const RollupCounts& counts)
{
    int64_t sum = 0;
    // Each key carries its scale's size and the level's value. A key whose size names no scale, or
    // whose value lies past that scale's levels, adds nothing.
    for (const auto& [at, count] : counts.levels) {
        const RatingScale* scale = withLevels(at.scale);
        const RatingLevel* level = scale ? scale->level(at.value) : nullptr;
        if (level && level->satisfied)
            sum += count;
    }
    return sum;
}

RatingScale RatingScale::fromJson(const json& scale)
{
    // Refuses anything but an array of 1 to kMaxLevels entries before looking at any level.
    if (!scale.is_array() || scale.empty() || scale.size() > kMaxLevels)
        throw std::invalid_argument("a rating scale is a list of 1 to " + std::to_string(kMaxLevels) + " levels");
    RatingScale out;
    std::set<std::string> names;
    for (const json& item : scale) {
        // The 1-based position in the list; each value must equal it, so levels are listed best
        // first with no gaps or repeats.
        const int expected = int(out.m_levels.size()) + 1;
        const std::string where = "level " + std::to_string(expected) + ": ";
        if (!item.is_object())
            throw std::invalid_argument(where + "not an object");
        RatingLevel level;
        if (!item.contains("value") || !item["value"].is_number_integer() || item["value"].get<int64_t>() != expected)
            throw std::invalid_argument(where + "the values run 1, 2, ... from the best level");
        level.value = expected;
        if (!item.contains("name") || !item["name"].is_string() || item["name"].get_ref<const std::string&>().empty() ||
            item["name"].get_ref<const std::string&>().size() > kMaxNameBytes)
            throw std::invalid_argument(where + "a name of 1 to " + std::to_string(kMaxNameBytes) + " bytes is needed");
        level.name = item["name"].get<std::string>();
        // Holds the names seen so far; a second level with an existing name is refused.
        if (!names.insert(level.name).second)
            throw std::invalid_argument(where + "the name " + level.name + " is another level's");
        if (!item.contains("colour") || !item["colour"].is_string() || !colourText(item["colour"].get<std::string>()))
            throw std::invalid_argument(where + "the colour is #rrggbb");
        level.colour = item["colour"].get<std::string>();
        if (!item.contains("face") || !item["face"].is_string() || !faceText(item["face"].get<std::string>()))
            throw std::invalid_argument(where + "the face is an SVG path of commands and numbers");
        level.face = item["face"].get<std::string>();
        // Both flags are optional and default to false. When present they must be booleans, and
        // each is written through a pointer to the level's own field.
        for (auto [key, flag] : {std::pair{"satisfied", &level.satisfied}, std::pair{"bad", &level.bad}}) {
            if (!item.contains(key))
                continue;
            if (!item[key].is_boolean())
                throw std::invalid_argument(where + key + " is true or false");
            *flag = item[key].get<bool>();
        }
        // The two flags are exclusive: a level may be satisfied, bad or neither.
        if (level.satisfied && level.bad)
            throw std::invalid_argument(where + "a level is not both satisfied and bad");
        out.m_levels.push_back(std::move(level));
    }
    return out;
}

const RatingLevel* RatingScale::level(int value) const
{
    // Value 1 maps to index 0; zero, negatives and values past the last level give null.
    return value >= 1 && size_t(value) <= m_levels.size() ? &m_levels[size_t(value - 1)] : nullptr;
}

// Scans from the best level and returns the first exact byte match, which is unique because
// fromJson refuses duplicate names.
std::optional<int> RatingScale::valueOf(const std::string& name) const
{
    for (const RatingLevel& level : m_levels)
        if (level.name == name)
            return level.value;
    return std::nullopt;
}

std::vector<int> RatingScale::badValues() const
{
    std::vector<int> values;
    for (const RatingLevel& level : m_levels)
        if (level.bad)
            values.push_back(level.value);
    return values;
}

std::string RatingScale::title() const
{
    return std::to_string(size()) + "级";
}

std::string RatingScale::levelHeading(const RatingLevel& level) const
{
    return level.name + "（" + title() + "）";
}

std::string RatingScale::choicesText() const
{
    // The first level gets no separator because fromJson guarantees its value is 1. For three
    // levels A, B and C this gives "1 to 3 or one of A, B, C".
    std::string text = "1 to " + std::to_string(m_levels.size()) + " or one of ";
    for (const RatingLevel& level : m_levels)
        text += (level.value == 1 ? "" : ", ") + level.name;
    return text;
}

int64_t RatingScale::satisfied(const RollupCounts& counts) const
{
    int64_t sum = 0;
    // Reads only keys of this scale's own size, so ratings kept under another scale do not count
    // here, unlike satisfiedOfAll.
    for (const RatingLevel& level : m_levels)
        if (level.satisfied)
            sum += counts.level(size(), level.value);
    return sum;
}

std::vector<int64_t> RatingScale::perLevel(const RollupCounts& counts) const
{
    std::vector<int64_t> values;
    for (const RatingLevel& level : m_levels)
        values.push_back(counts.level(size(), level.value));
    return values;
}

json RatingScale::toJson() const
{
    // Writes every field under the keys fromJson reads, with both flags as booleans, so fromJson
    // can rebuild the scale from this output.
    json levels = json::array();
    for (const RatingLevel& l : m_levels)
        levels.push_back({{"value", l.value},
                          {"name", l.name},
                          {"colour", l.colour},
                          {"face", l.face},
                          {"satisfied", l.satisfied},
                          {"bad", l.bad}});
    return levels;
}
