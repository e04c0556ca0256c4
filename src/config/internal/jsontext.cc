/*
 * Turns parsed JSON into plain text, and plain text into JSON string literals. JSONValueText calls
 * itself for the elements of arrays and objects, so nested values take the same number and null
 * forms as outer ones. AppendJSONString adds to what the caller's string already holds and emits
 * either valid UTF-8 or an escape, so malformed input still gives a well-formed literal. The two
 * functions share no state.
 */
#include "config/internal/jsontext.h"

#include <cmath>
#include <cstdio>

#include "base/format.h"

namespace twa::config::internal {

std::string JSONValueText(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string:
      return v.get<std::string>();
    case T::boolean:
      return v.get<bool>() ? "true" : "false";
    // Integers are printed from their 64-bit types, because a detour through double would round
    // values above 2^53.
    case T::number_integer:
      return std::to_string(v.get<int64_t>());
    case T::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case T::number_float: {
      double d = v.get<double>();
      // 1e6 is held as a float and leaves here as 1000000; fractions, infinities and NaN go on to
      // FloatString.
      if (std::isfinite(d) && d == std::trunc(d)) {
        // glibc prints the exact decimal value of a double with %.0f.
        char buf[400];
        // The largest double has 309 digits before the point, so the sign and terminator fit as
        // well.
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
      }
      return FloatString(d);
    }
    case T::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += JSONValueText(e);
      }
      return out + "]";
    }
    case T::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // keys come sorted
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += JSONValueText(e);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy when valid, \ufffd otherwise; U+2028 and U+2029
    // are escaped so the output is also valid JavaScript.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // The length test keeps a sequence cut off at the end of s from being read past. A stray
    // continuation byte has n = 0 and fails at once.
    bool ok = n > 0 && c < 0xF5 && i + n <= s.size();
    // Keeps the payload bits of the lead byte; each further byte adds six. E2 82 AC gives 0x2,
    // then 0x82, then 0x20AC.
    uint32_t cp = ok ? (c & (0x7F >> n)) : 0;
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Smallest code point for each length, indexed by n. C0 80 decodes to 0, below 0x80, and is
      // refused as overlong; surrogates are refused too.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      // Skips one byte, not n, so a good character after a broken sequence survives: E2 82
      // followed by "a" gives two replacements and then "a".
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace twa::config::internal
