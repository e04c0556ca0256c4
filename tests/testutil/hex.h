// Bytes as lower-case hexadecimal, for comparing binary data in tests.
#pragma once

#include <string>
#include <string_view>

namespace twa::testutil {

inline std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace twa::testutil
