/*
 * Turns text such as "1h30m" into a signed count of nanoseconds. After the sign, one loop takes
 * number-and-unit groups off the front and adds each to a running total, so units may repeat or
 * come in any order.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

namespace twa {

std::optional<Duration> ParseDuration(std::string_view s) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "-0" and "+0" get here too.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  // Accumulate in nanoseconds with 128-bit room for the overflow check.
  __int128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    __int128 whole = 0;
    size_t i = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > (__int128)INT64_MAX) return std::nullopt;
      ++i;
      any = true;
    }
    __int128 fracNum = 0, fracDen = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the eighteenth are read but dropped, which keeps fracNum * mult well inside
        // 128 bits.
        if (fracDen < (__int128)1000000000000000000LL) {
          fracNum = fracNum * 10 + (s[i] - '0');
          fracDen *= 10;
        }
        ++i;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    int64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000LL;
    else if (unit == "m") mult = 60LL * 1000000000LL;
    else if (unit == "h") mult = 3600LL * 1000000000LL;
    else return std::nullopt;  // missing or unknown unit
    // "1.5h" adds 1 * 3600e9 and 5 * 3600e9 / 10, together 5400e9; anything below a nanosecond is
    // cut off.
    total += whole * mult + fracNum * mult / fracDen;
    if (total > (__int128)INT64_MAX) return std::nullopt;
    s.remove_prefix(u);
  }
  (void)orig;
  return Duration(static_cast<int64_t>(neg ? -total : total));
}

}  // namespace twa
