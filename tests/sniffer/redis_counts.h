// Counting Redis commands two ways, to hold a capture against the server:
// complete commands in one connection's request bytes, and the server's own
// count from INFO commandstats.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace twa::sniffer::testing {

// Complete RESP commands (arrays of bulk strings) and inline command lines
// in one connection's request bytes; *rest gets the bytes of an unfinished
// trailing command, *bad is set when the bytes are not a command stream.
inline uint64_t CountCommands(const std::string& s, size_t* rest, bool* bad) {
  uint64_t n = 0;
  size_t i = 0;
  auto line = [&](size_t from, size_t* end) -> bool {
    size_t e = s.find("\r\n", from);
    if (e == std::string::npos) return false;
    *end = e;
    return true;
  };
  while (i < s.size()) {
    size_t start = i, e;
    if (s[i] == '*') {
      if (!line(i, &e)) break;
      long argc = std::strtol(s.c_str() + i + 1, nullptr, 10);
      i = e + 2;
      bool complete = true;
      for (long a = 0; a < argc; ++a) {
        if (i >= s.size()) {
          complete = false;
          break;
        }
        if (s[i] != '$') {
          *bad = true;
          return n;
        }
        if (!line(i, &e)) {
          complete = false;
          break;
        }
        long len = std::strtol(s.c_str() + i + 1, nullptr, 10);
        i = e + 2 + static_cast<size_t>(len) + 2;
        if (i > s.size()) {
          complete = false;
          break;
        }
        if (s.compare(i - 2, 2, "\r\n") != 0) {
          *bad = true;
          return n;
        }
      }
      if (!complete) {
        *rest = s.size() - start;
        return n;
      }
      ++n;
    } else {
      if (!line(i, &e)) break;  // inline command
      i = e + 2;
      ++n;
    }
  }
  *rest = s.size() - std::min(i, s.size());
  return n;
}

inline uint64_t ServerTotal(const std::string& path) {
  std::ifstream in(path);
  std::string l;
  uint64_t total = 0;
  std::regex re("calls=([0-9]+).*rejected_calls=([0-9]+)");
  while (std::getline(in, l)) {
    std::smatch m;
    if (l.rfind("cmdstat_", 0) == 0 && std::regex_search(l, m, re)) {
      total += std::stoull(m[1]) + std::stoull(m[2]);
    }
  }
  return total;
}

}  // namespace twa::sniffer::testing
