// query-dump: replays a capture file through the connection sniffer with the
// Redis decoder and prints, per verb and per digest, how many commands were
// seen and their response times.
//
//   query-dump [-mode sync|async|auto] [-top N] [-vlan-level N] FILE HOST:PORT[,HOST:PORT...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "host/scheduling.h"
#include "redis/conn.h"
#include "redis/losses.h"
#include "redis/query_event.h"
#include "sniffer/filter.h"

namespace {

using namespace twa;

// Running totals for one query ID. The verb and digest come from the first event with that ID;
// later events change only count, total and max.
struct Family {
  std::string verb, digest;
  uint64_t count = 0;
  Duration total{0}, max{0};
};

int usage() {
  fprintf(stderr,
          "usage: query-dump [-mode sync|async|auto] [-top N] [-vlan-level N] FILE "
          "HOST:PORT[,...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  host::UseBatchScheduling();  // as the agent runs
  sniffer::CapSyncMode mode = sniffer::CapSyncModeAuto;
  size_t top = 15;
  int vlanLevel = sniffer::kVlanLevelUnset;  // as the agent with vlan-level unset
  int i = 1;
  // Every option takes a value, so a flag in last place ends in usage. With "-top 5 FILE
  // HOST:PORT", argc is 5 and the loop stops at i = 3, leaving the two positional arguments
  // checked below.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "-mode") {
      std::string m = argv[++i];
      mode = m == "sync" ? sniffer::CapSyncModeSync
             : m == "async" ? sniffer::CapSyncModeAsync
                            : sniffer::CapSyncModeAuto;
    } else if (a == "-top") {
      top = strtoul(argv[++i], nullptr, 10);
    } else if (a == "-vlan-level") {
      vlanLevel = atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (argc - i != 2) return usage();

  // Declared before sn and so destroyed after it, since the handler factory is given this
  // channel's address.
  redis::QueryEventChan events(1024);
  sniffer::CaptureSettings settings;
  settings.supportIPv6 = true;  // IPv6 bindings are bindings too
  settings.vlanLevel = vlanLevel;
  settings.handlerFactory = redis::NewRedisConnectionStateFactory(&events, true);
  auto sn = sniffer::NewTcpDumpSniffer(argv[i], argv[i + 1], settings);
  // Exit status 1 means the sniffer could not be created; bad arguments give 2.
  if (!sn) {
    fprintf(stderr, "query-dump: %s\n", sn.error().Message().c_str());
    return 1;
  }
  (*sn)->SetSyncMode(mode);

  std::unordered_map<uint64_t, Family> families;
  uint64_t total = 0;
  // While the capture runs, only this thread touches families and total. The main thread reads
  // them after the join, so they need no lock.
  std::thread consumer([&] {
    std::vector<redis::QueryEventPtr> batch;
    while (events.RecvBatch(&batch, 256) > 0) {
      for (const auto& ev : batch) {
        const redis::QueryEvent& e = *ev;
        Family& f = families[e.QueryID()];
        // A zero count means operator[] has just created the entry.
        if (f.count == 0) {
          f.verb = e.Verb();
          f.digest = e.Digest();
        }
        ++f.count;
        f.total += e.Duration();
        f.max = std::max(f.max, e.Duration());
      }
      total += batch.size();
      batch.clear();
    }
  });
  (*sn)->Run(65536);
  // Close must come after Run has returned and before the join: the consumer leaves its loop only
  // when RecvBatch returns 0.
  events.Close();
  consumer.join();

  // The pointers stay valid because families is not modified after the join.
  std::vector<std::pair<uint64_t, const Family*>> byCount;
  for (const auto& [id, f] : families) byCount.emplace_back(id, &f);
  std::sort(byCount.begin(), byCount.end(),
            [](const auto& a, const auto& b) { return a.second->count > b.second->count; });
  printf("%s\n", Format("%d commands, %d distinct digests", total, families.size()).c_str());
  printf("%-16s %9s %10s %10s  %s\n", "query id", "count", "avg", "max", "digest");
  // The limit affects only these rows; the totals above and the verb table below cover all
  // families.
  for (size_t k = 0; k < byCount.size() && k < top; ++k) {
    const Family& f = *byCount[k].second;
    // Keeps the column within 60 bytes: a 60-byte digest is printed whole, a 61-byte one as 57
    // bytes plus "...".
    std::string digest = f.digest.size() > 60 ? f.digest.substr(0, 57) + "..." : f.digest;
    printf("%s\n", Format("%016x %9d %10v %10v  %s", byCount[k].first, f.count,
                          f.total / std::max<uint64_t>(f.count, 1), f.max, digest)
                       .c_str());
  }
  // Digests sharing a verb are summed, so counts of 3 and 4 print as 7, and std::map orders the
  // output by verb.
  std::map<std::string, uint64_t> verbs;
  for (const auto& [id, f] : families) verbs[f.verb] += f.count;
  printf("\nper verb:\n");
  for (const auto& [v, n] : verbs) printf("%s\n", Format("  %-14s %d", v, n).c_str());
  printf("%s\n", Format("\n%s; encrypted connections: %d; workers not started: %d",
                        redis::LossSummary(redis::Losses()), (*sn)->EncryptedConnections(),
                        (*sn)->WorkerStartFailures())
                     .c_str());
  return 0;
}
