// A fast hash of a text for in-process tables and caches. Equal texts hash
// alike within one build; a collision only costs a comparison or a cache
// miss, never a wrong answer, in every table that uses it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace twa {

namespace hash_internal {

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One 64 x 64 -> 128-bit multiplication, folded.
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline constexpr uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;

}  // namespace hash_internal

inline uint64_t HashBytes(std::string_view s) {
  using namespace hash_internal;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  uint64_t seed = kP0 ^ n;
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = Load64(p);
      b = Load64(p + n - 8);
    } else if (n >= 4) {
      a = Load32(p);
      b = Load32(p + n - 4);
    } else if (n > 0) {
      a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
  } else {
    const unsigned char* end = p + n;
    while (end - p > 16) {
      seed = Mix(Load64(p) ^ kP1, Load64(p + 8) ^ seed);
      p += 16;
    }
    a = Load64(end - 16);
    b = Load64(end - 8);
  }
  return Mix(kP1 ^ n, Mix(a ^ kP1, b ^ seed));
}

// Whether two texts are equal; inline for the short ones tables hold, where
// a call to memcmp costs more than the comparison.
inline bool SameText(std::string_view x, std::string_view y) {
  using namespace hash_internal;
  const size_t n = x.size();
  if (n != y.size()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(x.data());
  const auto* q = reinterpret_cast<const unsigned char*>(y.data());
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) return Load64(p) == Load64(q) && Load64(p + n - 8) == Load64(q + n - 8);
  if (n >= 4) return Load32(p) == Load32(q) && Load32(p + n - 4) == Load32(q + n - 4);
  return n == 0 || (p[0] == q[0] && p[n >> 1] == q[n >> 1] && p[n - 1] == q[n - 1]);
}

// For std::unordered_map and the like keyed by texts.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return HashBytes(s); }
};

}  // namespace twa
