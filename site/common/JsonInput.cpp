/*
 * Guards the parsing of request bodies. A bracket count rejects deeply nested input before
 * nlohmann::json sees it, and the non-throwing parse turns everything else that is not an object
 * into a discarded value. int32Member reads a member only when it fits in 32 bits.
 */
#include "JsonInput.h"

namespace {

// Counts brackets outside strings; cheaper than a parse and stops the parser's recursion before
// it starts.
bool nestingWithin(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the character after it, so an escaped \" does not end the string,
            // and brackets inside strings are never counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > maxDepth)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

} // namespace

nlohmann::json JsonInput::parseObject(std::string_view text)
{
    if (!nestingWithin(text, kMaxDepth))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    // With allow_exceptions set to false, a syntax error comes back as a discarded value instead
    // of a throw.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object())
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return parsed;
}

std::optional<int32_t> JsonInput::int32Member(const nlohmann::json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // An unsigned value above INT64_MAX would come out negative from get<int64_t>, so large
    // unsigned values are refused before that read. For example, 4294967296 gives nullopt here.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT32_MAX))
        return std::nullopt;
    const auto value = it->get<int64_t>();
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}
