// Byte-text helpers shared by the digest and the state machine.
#pragma once

#include <cstddef>
#include <string_view>

namespace twa::redis::internal {

// A-Z to a-z in place; no other byte changes.
inline void LowerAscii(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + ('a' - 'A'));
  }
}

// Whether a equals lower (a lower-case ASCII text) ignoring ASCII case.
inline bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view TrimSpaceSlow(std::string_view s);

// Removes leading and trailing white space: ASCII white space and the
// UTF-8 encodings of the Unicode white-space characters.
inline std::string_view TrimSpace(std::string_view s) {
  // Every white-space character starts with a byte <= ' ' or >= 0x80 and
  // ends with one; most texts have neither at either end.
  auto maybe = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u >= 0x80;
  };
  if (s.empty() || (!maybe(s.front()) && !maybe(s.back()))) return s;
  return TrimSpaceSlow(s);
}

}  // namespace twa::redis::internal
