#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace JsonInput {

// Deep nesting makes the parser and the destructor recurse; a request this deep is garbage anyway.
inline constexpr int kMaxDepth = 32;

// Parses a request body that must be a JSON object. Anything else (not JSON, nested deeper than
// kMaxDepth, not an object) gives a discarded value, never an exception.
nlohmann::json parseObject(std::string_view text);

// The member as a 32-bit integer, when it is one.
std::optional<int32_t> int32Member(const nlohmann::json& object, const char* name);

} // namespace JsonInput
