// JSON helpers of the registry: the text form a configuration file's member
// value is parsed from, and string quoting for the JSON listing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace twa::config::internal {

// A string unchanged; true/false; a whole number in exact decimal form (a
// JSON number like 8388608 or 1e6 reaches an integer option intact); any
// other number in the shortest form (0.25, 1.5e-07); null as <nil>; arrays as
// [a b] and objects as map[k:v] with sorted keys.
std::string JSONValueText(const nlohmann::json& v);

// A JSON string literal; <, > and & are kept as they are.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace twa::config::internal
