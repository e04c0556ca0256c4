#include "sketch/sketch.h"

#include <cmath>
#include <memory>

namespace twa::sketch {

const Error kUnsupportedSize("NewSketch unsupported size");

namespace {

// Bit i of word w is set when 128w + 2i + 1 is prime. Built once by a sieve
// over the odd numbers.
const std::vector<uint64_t>& primeBitmap() {
  static const std::vector<uint64_t> bits = [] {
    std::vector<uint64_t> b(kPrimeWords, ~uint64_t{0});
    auto clear = [&b](uint32_t odd) { b[odd / 128] &= ~(uint64_t{1} << ((odd % 128) / 2)); };
    clear(1);
    for (uint32_t p = 3; uint64_t{p} * p < kPrimeLimit; p += 2) {
      if (!(b[p / 128] >> ((p % 128) / 2) & 1)) continue;
      for (uint32_t m = p * p; m < kPrimeLimit; m += 2 * p) clear(m);
    }
    return b;
  }();
  return bits;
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
  const auto& b = primeBitmap();
  for (uint32_t v = start | 1; v < kPrimeLimit && static_cast<int>(out.size()) < count; v += 2) {
    if (b[v / 128] >> ((v % 128) / 2) & 1) out.push_back(v);
  }
  return out;
}

}  // namespace lastseen

std::expected<std::array<uint32_t, kRows>, Error> RowSizes(uint32_t n) {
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
  s.capacity = (static_cast<uint32_t>(s.s[0].size()) * 7 + 9) / 10;
  return s;
}

}  // namespace set

}  // namespace twa::sketch
