/*
 * Converts option text to numbers and booleans, returning kSyntax for malformed text and kRange
 * for a number that does not fit. ParseInt64 strips the sign and leaves the magnitude to
 * ParseUint64, which handles the bases. Integers and hexadecimal floats first skip underscores,
 * then underscoreOK judges their positions in the text as given. On kRange the output holds the
 * nearest limit, or an infinity for floats, so the returned code has to be checked before the
 * output is used.
 */
#include "config/internal/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace twa::config::internal {
namespace {

// Setting this bit folds ASCII letters to lower case but also alters some other characters, so the
// result is only good for comparing with letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  // saw is the class of the previous character: ^ for the start, 0 for a digit or base prefix, _
  // for an underscore, ! for anything else. An underscore needs a 0 before it and a digit after
  // it: 1_000 and 0x_1 pass, while _1, 1__0 and 1_ fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

NumErr ParseUint64(std::string_view s0, uint64_t* out) {
  *out = 0;
  if (s0.empty()) return NumErr::kSyntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    // Three characters are required so that a digit can follow the prefix. A bare 0x falls to the
    // octal branch, where x is no digit, and ends as kSyntax.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves s empty here, so the loop is skipped and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    // Tested before multiplying, so n * base + d cannot wrap. In base 10, n = 1844674407370955161
    // may still take the digit 5, giving UINT64_MAX, but not 6.
    if (n > (UINT64_MAX - d) / base) {
      *out = UINT64_MAX;
      return NumErr::kRange;
    }
    n = n * base + d;
  }
  if (underscores && !underscoreOK(s0)) return NumErr::kSyntax;
  *out = n;
  return NumErr::kNone;
}

NumErr ParseInt64(std::string_view s0, int64_t* out) {
  *out = 0;
  if (s0.empty()) return NumErr::kSyntax;
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  NumErr e = ParseUint64(s, &un);
  // kRange is not returned yet: un is then UINT64_MAX, and the checks below clamp it to the limit
  // that matches the sign.
  if (e == NumErr::kSyntax) return e;
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) {
    *out = INT64_MAX;
    return NumErr::kRange;
  }
  // The negative side reaches one further: a magnitude of exactly 2^63 passes, and the unsigned 0
  // - un below turns it into INT64_MIN without signed overflow.
  if (neg && un > cutoff) {
    *out = INT64_MIN;
    return NumErr::kRange;
  }
  if (e == NumErr::kRange) return e;
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumErr::kNone;
}

NumErr ParseFloat64(std::string_view s, double* out) {
  *out = 0;
  if (s.empty()) return NumErr::kSyntax;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  std::string low;
  for (char c : body) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (low == "inf" || low == "infinity" || low == "nan") {
    if (low == "nan") {
      *out = std::nan("");
    } else {
      *out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    return NumErr::kNone;
  }
  // strtod is more lenient than the syntax we accept: no blanks, no nan(...),
  // and a hexadecimal mantissa needs its p exponent.
  bool hex = low.size() >= 2 && low[0] == '0' && low[1] == 'x';
  // The input without its underscores, at which strtod would stop: 0x_1p4 becomes 0x1p4 and yields
  // 16.
  std::string text;
  for (char c : s) {
    if (c == '_') {
      if (!hex) return NumErr::kSyntax;
      continue;
    }
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' ||
              (hex && ((lower(c) >= 'a' && lower(c) <= 'f') || lower(c) == 'x' || lower(c) == 'p'));
    if (!ok) return NumErr::kSyntax;
    text += c;
  }
  if (hex && (!underscoreOK(s) || low.find('p') == std::string::npos)) return NumErr::kSyntax;
  if (!hex && (text.find('e') == 0 || text.find('E') == 0)) return NumErr::kSyntax;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Text that passes the character filter can still be malformed; strtod stops early on 1.5e or
  // 1-2, and the leftover makes it kSyntax.
  if (end != text.c_str() + text.size() || text.empty()) return NumErr::kSyntax;
  // ERANGE can also report underflow, so the infinity test limits the error to overflow: 1e400
  // fails, while 1e-400 is accepted as the tiny or zero result.
  if (errno == ERANGE && std::isinf(v)) {
    *out = v;
    return NumErr::kRange;
  }
  *out = v;
  return NumErr::kNone;
}

NumErr ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) {
      *out = true;
      return NumErr::kNone;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      *out = false;
      return NumErr::kNone;
    }
  }
  // Other spellings, such as yes or tRUE, end here with *out unwritten, whereas the number parsers
  // set it to 0 first.
  return NumErr::kSyntax;
}

}  // namespace twa::config::internal
