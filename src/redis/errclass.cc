#include "redis/errclass.h"

#include <array>

namespace twa::redis {

namespace {

// The error words Redis 7 and its cluster, scripting and ACL layers send.
constexpr std::array<std::string_view, kErrorClassCount> kNames = {
    "",          "ERR",        "WRONGTYPE",   "MOVED",      "ASK",      "NOAUTH",
    "OOM",       "BUSY",       "NOSCRIPT",    "LOADING",    "READONLY", "EXECABORT",
    "NOPERM",    "WRONGPASS",  "MASTERDOWN",  "MISCONF",    "CROSSSLOT", "TRYAGAIN",
    "CLUSTERDOWN", "NOREPLICAS", "BUSYKEY",   "UNBLOCKED",  "NOPROTO",  "NOTBUSY",
    "BUSYGROUP", "NOGROUP",    "UNKILLABLE",  "other",
};

}  // namespace

uint8_t ErrorClassOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] != ' ' && line[n] != '\r' && line[n] != '\n') ++n;
  const std::string_view word = line.substr(0, n);
  for (size_t i = 1; i + 1 < kNames.size(); ++i)
    if (kNames[i] == word) return static_cast<uint8_t>(i);
  return kErrorClassOther;
}

uint8_t ReplyErrorClass(std::span<const uint8_t> payload) {
  if (payload.empty() || payload[0] != '-') return 0;
  // The longest known word and its blank fit in 16 bytes.
  const size_t n = payload.size() - 1 < 16 ? payload.size() - 1 : 16;
  return ErrorClassOf(std::string_view(reinterpret_cast<const char*>(payload.data()) + 1, n));
}

std::string_view ErrorClassName(uint8_t c) {
  return c < kNames.size() ? kNames[c] : kNames[kErrorClassOther];
}

}  // namespace twa::redis
