/*
 * Converts clock readings to 32-bit seconds, derives repeatable pseudo-random seconds from an MD5
 * hash, and normalises text that goes into metric names.
 */
#include "telemetry/sample.h"

#include <openssl/evp.h>

namespace twa::telemetry {

Ts Now() { return TsOf(std::chrono::system_clock::now()); }

Ts TsOf(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(s));
}

Ts Ts::RandomlyWithinNext(uint32_t n) const {
  // Same as a seed of 0: the seed is added to t before hashing.
  return RandomlyWithinNext(n, 0);
}

Ts Ts::RandomlyWithinNext(uint32_t n, uint32_t seed) const {
  // Only the sum matters, modulo 2^32: second 100 with seed 5 hashes like second 105 with seed 0.
  uint32_t x = sec + seed;
  unsigned char in[4] = {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                         static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(in, sizeof in, d, &dlen, EVP_md5(), nullptr);
  uint32_t r = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  // The offset stays below n: with sec 100, n 60 and r 125 the result is 105. An n of 0 yields sec
  // itself, avoiding a division by zero.
  return Ts(sec + (n == 0 ? 0 : r % n));
}

void Ts::FormatTo(std::string& out, const FmtSpec&) const { out += std::to_string(sec); }

std::string ScrubMetricNameComponent(std::string s) {
  // w never passes r, so writing in place cannot overwrite an unread byte. "-Foo--Bar!" becomes
  // "foo_bar_": a trailing '_' stays.
  size_t w = 0;
  for (size_t r = 0; r < s.size(); ++r) {
    unsigned char c = static_cast<unsigned char>(s[r]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
      s[w++] = static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      s[w++] = static_cast<char>(c - 'A' + 'a');
    } else if (w > 0 && s[w - 1] != '_') {
      s[w++] = '_';
    }
  }
  s.resize(w);
  return s;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (!digit(s[i])) {
      // The last digit of a run writes the '?', so "sda12" gives "sda?".
      out += s[i];
    } else if (i + 1 == s.size() || !digit(s[i + 1])) {
      out += '?';
    }
  }
  return out;
}

}  // namespace twa::telemetry
