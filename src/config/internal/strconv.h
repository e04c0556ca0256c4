// Number and boolean parsing with the rules of the command-line syntax users
// know from Go tools: base prefixes (0x, 0o, 0b, a leading 0 for octal) and
// digit-separating underscores for integers, "t"/"F"/"TRUE"... for booleans.
#pragma once

#include <cstdint>
#include <string_view>

namespace twa::config::internal {

enum class NumErr { kNone, kSyntax, kRange };

// Base 0: the prefix picks the base, 10 without one.
NumErr ParseUint64(std::string_view s, uint64_t* out);
NumErr ParseInt64(std::string_view s, int64_t* out);
// Decimal or hexadecimal (with a p exponent), inf, infinity, nan.
NumErr ParseFloat64(std::string_view s, double* out);
NumErr ParseBool(std::string_view s, bool* out);

}  // namespace twa::config::internal
