// The standard process_* figures, read from /proc.
#pragma once

#include <cstdint>

namespace twa::expose::internal {

struct ProcessStats {
  bool ok = false;
  double cpuSeconds = 0;  // user + system
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  uint64_t openFds = 0;
  uint64_t maxFds = 0;
};

ProcessStats ReadProcessStats();

}  // namespace twa::expose::internal
