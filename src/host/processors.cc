#include "host/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

namespace twa::host {

std::vector<int> ChooseProcessors(std::span<const Processor> allowed, int64_t n) {
  if (n < 1 || static_cast<uint64_t>(n) >= allowed.size()) return {};
  const int firstCore = allowed.front().core;
  // Rank: other cores' first threads, other cores' siblings, then the first
  // core's threads; highest-numbered first within each rank. The first
  // allowed processor is the lowest of the last rank, so it is taken last.
  struct Ranked {
    int rank, cpu;
  };
  std::vector<Ranked> order;
  order.reserve(allowed.size());
  std::vector<int> seenCores;
  for (const Processor& p : allowed) {  // ascending: a core's first thread comes first
    int rank = 1;
    if (p.core == firstCore) {
      rank = 2;
    } else if (std::find(seenCores.begin(), seenCores.end(), p.core) == seenCores.end()) {
      seenCores.push_back(p.core);
      rank = 0;
    }
    order.push_back({rank, p.cpu});
  }
  std::sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.cpu > b.cpu;
  });
  std::vector<int> chosen;
  for (int64_t i = 0; i < n; ++i) chosen.push_back(order[static_cast<size_t>(i)].cpu);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::expected<std::vector<int>, std::string> ParseProcessorList(std::string_view text) {
  std::vector<int> cpus;
  auto number = [](std::string_view s, int* v) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc{} && end == s.data() + s.size() && *v >= 0 && *v < CPU_SETSIZE;
  };
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::unexpected("empty processor list");
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma - start);
    const size_t dash = item.find('-');
    int lo = 0, hi = 0;
    const bool ok = dash == std::string_view::npos
                        ? number(item, &lo) && number(item, &hi)
                        : number(item.substr(0, dash), &lo) && number(item.substr(dash + 1), &hi);
    if (!ok || lo > hi) return std::unexpected("bad processor list item \"" + std::string(item) + "\"");
    for (int c = lo; c <= hi; ++c) cpus.push_back(c);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

namespace {

std::expected<cpu_set_t, Error> allowedSet() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return std::unexpected(Errorf("cannot read the processor affinity: %s", std::strerror(errno)));
  return set;
}

// The core of a processor by its siblings list; the processor itself when
// the topology is not readable.
int coreOf(int cpu) {
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                   "/topology/thread_siblings_list");
  std::string line;
  if (!std::getline(in, line)) return cpu;
  auto siblings = ParseProcessorList(line);
  return siblings && !siblings->empty() ? siblings->front() : cpu;
}

Error setAffinity(std::span<const int> cpus) {
  cpu_set_t use;
  CPU_ZERO(&use);
  for (int c : cpus) CPU_SET(c, &use);
  if (sched_setaffinity(0, sizeof use, &use) != 0)
    return Errorf("cannot set the processor affinity: %s", std::strerror(errno));
  return {};
}

}  // namespace

Error LimitProcessors(int64_t n) {
  if (n < 1) return {};
  auto set = allowedSet();
  if (!set) return set.error();
  std::vector<Processor> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &*set)) allowed.push_back({cpu, -1});
  if (static_cast<uint64_t>(n) >= allowed.size()) return {};
  for (Processor& p : allowed) p.core = coreOf(p.cpu);
  const std::vector<int> chosen = ChooseProcessors(allowed, n);
  return chosen.empty() ? Error() : setAffinity(chosen);
}

Error PinProcessors(std::span<const int> cpus) {
  auto set = allowedSet();
  if (!set) return set.error();
  for (int c : cpus)
    if (c < 0 || c >= CPU_SETSIZE || !CPU_ISSET(c, &*set))
      return Errorf("processor %d is not one this process may run on", c);
  if (cpus.empty()) return Error("no processor given");
  return setAffinity(cpus);
}

}  // namespace twa::host
