/*
 * Turns a requested sketch size into seven prime row lengths and builds zero-filled sketches from
 * them. Both NewSketch functions go through RowSizes and pass its error on unchanged, so no sketch
 * with fewer than seven rows is returned.
 */
#include "sketch/sketch.h"

#include <cmath>
#include <memory>

namespace twa::sketch {

const Error kUnsupportedSize("NewSketch unsupported size");

namespace {

// Trial division: a sketch needs a few primes, and sieving the whole table
// costs more than the rest of the agent's start-up.
bool isOddPrime(uint32_t v) {
  if (v < 3) return false;
  if (v % 3 == 0) return v == 3;
  // Divisors run 5, 7, 11, 13 and so on. Factor 2 is never tested, so v must be odd: 8 would pass.
  for (uint32_t d = 5; d * d <= v; d += 6) {
    if (v % d == 0 || v % (d + 2) == 0) return false;
  }
  return true;
}

}  // namespace

namespace lastseen {

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count) {
  std::vector<uint32_t> out;
  if (count <= 0 || start >= kPrimeLimit) return out;
  out.reserve(count);
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  for (uint32_t v = start | 1; v < kPrimeLimit && static_cast<int>(out.size()) < count; v += 2) {
    if (isOddPrime(v)) out.push_back(v);
  }
  return out;
}

}  // namespace lastseen

std::expected<std::array<uint32_t, kRows>, Error> RowSizes(uint32_t n) {
  // A double keeps n * 10 from overflowing. For n = 7 the start is 10 and the rows are 11, 13, 17,
  // 19, 23, 29, 31.
  double start = std::ceil(static_cast<double>(n) * 10 / 7);
  if (start >= kPrimeLimit) return std::unexpected(kUnsupportedSize);
  auto p = lastseen::GetPrimesFrom(static_cast<uint32_t>(start), kRows);
  if (p.size() < kRows) return std::unexpected(kUnsupportedSize);
  std::array<uint32_t, kRows> out;
  for (int i = 0; i < kRows; ++i) out[i] = p[i];
  return out;
}

namespace lastseen32 {

std::expected<Sketch, Error> NewSketch(uint32_t n) {
  auto sizes = RowSizes(n);
  if (!sizes) return std::unexpected(sizes.error());
  Sketch s;
  for (int i = 0; i < kRows; ++i) {
    s.rows_[i].assign((*sizes)[i], 0);
    // Cell relies on this matching the row's length, so both change together.
    s.magic_[i] = ~static_cast<unsigned __int128>(0) / (*sizes)[i] + 1;
  }
  return s;
}

}  // namespace lastseen32

namespace set {

std::expected<Sketch, Error> NewSketch(uint32_t n) {
  auto sizes = RowSizes(n);
  if (!sizes) return std::unexpected(sizes.error());
  Sketch s;
  for (int i = 0; i < kRows; ++i) s.s[i].assign((*sizes)[i], 0);
  // Undoes the 10/7 growth, rounding up: a first row of 11 gives 86 / 10 = 8.
  s.capacity = (static_cast<uint32_t>(s.s[0].size()) * 7 + 9) / 10;
  return s;
}

}  // namespace set

}  // namespace twa::sketch
