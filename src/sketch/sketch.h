// Fixed-memory sketches keyed by 64-bit query identifiers.
//
// Both sketches have seven rows whose lengths are seven consecutive primes;
// a key addresses row_i[key mod length_i] in each row. No locks: a sketch is
// owned by the one task that uses it. Lookup and store touch exactly seven
// cells and never allocate.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "base/error.h"

namespace twa::sketch {

inline constexpr int kRows = 7;
// Row sizes are primes below kPrimeLimit.
inline constexpr uint32_t kPrimeLimit = 1498112;
// The largest size NewSketch accepts (its rows start at 1,497,983).
inline constexpr uint32_t kMaxSketchSize = 1048588;

// Error of NewSketch when fewer than seven primes are available.
extern const Error kUnsupportedSize;  // "NewSketch unsupported size"

namespace lastseen {
// The count smallest primes >= start, ascending; fewer when the table ends.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count);
}  // namespace lastseen

// Row lengths for a requested size n: the seven smallest primes >= ceil(n*10/7).
std::expected<std::array<uint32_t, kRows>, Error> RowSizes(uint32_t n);

namespace lastseen32 {

// Remembers a time value (a Unix second or minute) per key; 0 = never written.
class Sketch {
 public:
  // 0 when any of the key's cells is 0, else the smallest of its seven cells.
  uint32_t Lookup(uint64_t key) const {
    uint32_t m = UINT32_MAX;
    for (int i = 0; i < kRows; ++i) {
      uint32_t v = rows_[i][Cell(key, i)];
      if (v == 0) return 0;
      if (v < m) m = v;
    }
    return m;
  }
  void Store(uint64_t key, uint32_t value) {
    for (int i = 0; i < kRows; ++i) rows_[i][Cell(key, i)] = value;
  }
  // key modulo row i's size, without a division: every event looks up seven
  // rows. Exact for every key (Lemire's fastmod: magic_ = 2^128 / size,
  // rounded up).
  uint32_t Cell(uint64_t key, int i) const {
    using u128 = unsigned __int128;
    const u128 low = magic_[i] * key;
    const uint64_t d = rows_[i].size();
    const u128 bottom = (static_cast<u128>(static_cast<uint64_t>(low)) * d) >> 64;
    const u128 top = (low >> 64) * d;
    return static_cast<uint32_t>((bottom + top) >> 64);
  }
  const std::array<std::vector<uint32_t>, kRows>& Rows() const { return rows_; }

 private:
  friend std::expected<Sketch, Error> NewSketch(uint32_t n);
  std::array<std::vector<uint32_t>, kRows> rows_;
  std::array<unsigned __int128, kRows> magic_{};
};

std::expected<Sketch, Error> NewSketch(uint32_t n);

}  // namespace lastseen32

namespace set {

struct Sketch {
  std::array<std::vector<uint32_t>, kRows> s;
  uint32_t capacity = 0;  // (len(s[0]) * 7 + 9) / 10
  uint32_t usedLower = 0;
  uint32_t usedUpper = 0;
};

std::expected<Sketch, Error> NewSketch(uint32_t n);

}  // namespace set

}  // namespace twa::sketch
