/*
 * Takes one sample of the calling process by parsing kernel text files as strings and converting
 * ticks and pages to seconds and bytes. An unparsable stat line returns early with ok still false;
 * a failed descriptor listing or limit query just leaves its figure at 0.
 */
#include "expose/internal/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace twa::expose::internal {

namespace {

std::string ReadAll(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Seconds since the epoch at which the machine booted.
double BootTime() {
  std::string s = ReadAll("/proc/stat");
  // The leading newline ties the match to the start of a line; the 7 skipped below is the length
  // of the whole pattern, newline and blank included.
  size_t p = s.find("\nbtime ");
  if (p == std::string::npos) return 0;
  return std::strtod(s.c_str() + p + 7, nullptr);
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats ps;
  std::string stat = ReadAll("/proc/self/stat");
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return ps;
  std::istringstream in(stat.substr(close + 2));
  std::string field[23];
  // Fields 3 .. 24 of proc(5): state first.
  for (int i = 0; i < 22 && in >> field[i]; ++i) {
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // An index here is the proc(5) number less 3, so 11 and 12 are fields 14 and 15. At 100 ticks a
  // second, 250 and 50 ticks give 3 seconds.
  ps.cpuSeconds = (std::strtod(field[11].c_str(), nullptr) + std::strtod(field[12].c_str(), nullptr)) / tick;
  ps.startTimeSeconds = BootTime() + std::strtod(field[19].c_str(), nullptr) / tick;
  ps.virtualBytes = std::strtoull(field[20].c_str(), nullptr, 10);
  ps.residentBytes = static_cast<uint64_t>(std::strtod(field[21].c_str(), nullptr) * page);
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++ps.openFds;
    }
    closedir(d);
    if (ps.openFds > 0) --ps.openFds;  // the directory's own descriptor
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) ps.maxFds = rl.rlim_cur;
  ps.ok = true;
  return ps;
}

}  // namespace twa::expose::internal
