// Which processors the agent runs on: a limit on how many it uses at once,
// or an explicit list it is pinned to.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace twa::host {

// One processor the process may run on, with the lowest processor number of
// its physical core (its hardware-thread siblings share it).
struct Processor {
  int cpu = 0;
  int core = 0;
};

// The processors a process limited to n at once is confined to, ascending,
// chosen from `allowed` (ascending by cpu). Empty: leave the affinity alone
// (n < 1, or n covers every allowed processor). One processor per core
// first, from the highest-numbered cores down, then their siblings; the core
// of the first allowed processor comes last, so the first allowed processor
// (CPU 0 unless started under taskset), where interrupts and other daemons
// usually run, is never chosen.
std::vector<int> ChooseProcessors(std::span<const Processor> allowed, int64_t n);

// A processor list as Linux writes one ("0-3,8,10-11"): ascending, each once.
std::expected<std::vector<int>, std::string> ParseProcessorList(std::string_view text);

// Confines the process to at most n processors chosen by ChooseProcessors
// from those it may run on now; changes nothing when that choice is empty.
Error LimitProcessors(int64_t n);

// Pins the process to exactly `cpus`; each must be one it may run on now.
Error PinProcessors(std::span<const int> cpus);

}  // namespace twa::host
