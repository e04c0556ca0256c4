#include "base/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/fault.h"

namespace twa {

std::string Rand(size_t length) {
  std::vector<unsigned char> buf(length);
  size_t got = 0;
  while (got < length) {
    ssize_t n = getrandom(buf.data() + got, length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Fault("Rand: no system random source");
    }
    got += n;
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned char c : buf) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace twa
