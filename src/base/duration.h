// Durations in Go's notation: "300ms", "1.5h", "2h45m", "-1.5us" ("µs" too).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace twa {

using Duration = std::chrono::nanoseconds;

// nullopt for a malformed text or one out of range.
std::optional<Duration> ParseDuration(std::string_view s);

}  // namespace twa
