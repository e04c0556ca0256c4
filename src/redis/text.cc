#include "redis/internal/text.h"

namespace twa::redis::internal {
namespace {

bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the UTF-8 white-space character that starts at s[i], or 0.
size_t SpaceLenAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  if (AsciiSpace(b(0))) return 1;
  if (left >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return b(2) >= 0x80 ? 3 : 0;  // U+2000..200A, 2028, 2029, 202F
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of a white-space character that ends just before s[end], or 0.
size_t SpaceLenBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceLenAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpaceSlow(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t l = SpaceLenAt(s.substr(0, e), b);
    if (l == 0) break;
    b += l;
  }
  while (e > b) {
    size_t l = SpaceLenBefore(s.substr(0, e), e);
    if (l == 0 || e - l < b) break;
    e -= l;
  }
  return s.substr(b, e - b);
}

}  // namespace twa::redis::internal
