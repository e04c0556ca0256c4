// The text hash and comparison behind the in-process tables: every byte of a
// text counts, at every length around the word sizes the code reads in.
#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace twa {
namespace {

TEST(Text, EveryByteCountsAtEveryLength) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'k');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    const std::string copy = a;
    EXPECT_TRUE(SameText(a, copy)) << n;
    EXPECT_EQ(HashBytes(a), HashBytes(copy)) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = static_cast<char>(b[i] ^ 0x20);
      EXPECT_FALSE(SameText(a, b)) << n << " at " << i;
      EXPECT_NE(HashBytes(a), HashBytes(b)) << n << " at " << i;
    }
    // A text and its prefix: the lengths differ.
    if (n > 0) {
      EXPECT_FALSE(SameText(a, std::string_view(a).substr(0, n - 1))) << n;
      EXPECT_NE(HashBytes(a), HashBytes(std::string_view(a).substr(0, n - 1))) << n;
    }
  }
}

}  // namespace
}  // namespace twa
