// The quantile stream on real response times: redis-benchmark against a real
// redis-server, recorded by tcpdump (tools/record_redis_capture.sh). Each
// response time is the time from a client's request packet to the server's
// first response packet on that connection.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "dbagent/quantile.h"

namespace twa::dbagent {
namespace {

bool HaveTools() {
  return geteuid() == 0 &&
         std::system("command -v redis-server tcpdump redis-benchmark >/dev/null 2>&1") == 0;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/quantile_capture_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Response times in nanoseconds, in capture order.
std::vector<double> ResponseTimes(const std::string& file, uint16_t port) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline_with_tstamp_precision(file.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
  if (!p) return {};
  std::vector<double> out;
  std::map<uint16_t, int64_t> pending;  // client port → request time
  const int link = pcap_datalink(p);
  pcap_pkthdr* h;
  const u_char* d;
  while (pcap_next_ex(p, &h, &d) == 1) {
    size_t off = link == DLT_EN10MB ? 14 : (link == DLT_LINUX_SLL ? 16 : 0);
    if (h->caplen < off + 20 || (d[off] >> 4) != 4 || d[off + 9] != 6) continue;
    size_t ihl = (d[off] & 0xf) * 4;
    size_t total = (size_t{d[off + 2]} << 8) | d[off + 3];
    const u_char* tcp = d + off + ihl;
    if (h->caplen < off + ihl + 20) continue;
    uint16_t sport = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
    uint16_t dport = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
    size_t thl = (tcp[12] >> 4) * 4;
    if (total <= ihl + thl) continue;  // no payload
    int64_t ts = int64_t{h->ts.tv_sec} * 1'000'000'000 + h->ts.tv_usec;  // nano precision
    if (dport == port) {
      pending.try_emplace(sport, ts);
    } else if (sport == port) {
      if (auto it = pending.find(dport); it != pending.end()) {
        out.push_back(static_cast<double>(ts - it->second));
        pending.erase(it);
      }
    }
  }
  pcap_close(p);
  return out;
}

TEST(QuantileStreamOnCapture, P99WithinRankBound) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, redis-server, tcpdump and redis-benchmark";
  TempDir dir;
  std::string cmd = std::string(TWA_SOURCE_DIR) + "/tools/record_redis_capture.sh " + dir.path +
                    " 'redis-benchmark -p $PORT -n 15000 -c 20 -t get,set,lpush,lrange_100 -q'" +
                    " > " + dir.path + "/port.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream pf(dir.path + "/port.txt");
  int port = 0;
  pf >> port;
  ASSERT_GT(port, 0);
  auto times = ResponseTimes(dir.path + "/capture.pcap", static_cast<uint16_t>(port));
  ASSERT_GT(times.size(), 50000u);

  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(sorted.size());
  const double want = std::ceil(0.99 * n);  // 1-based nearest rank
  RecordProperty("response_times", static_cast<int>(times.size()));
  RecordProperty("exact_p99_ns", std::to_string(sorted[static_cast<size_t>(want) - 1]));
  for (double eps : {0.01, 0.001}) {
    auto s = QuantileStream::P99(eps);
    for (double t : times) s.Insert(t);
    double v = s.Query(0.99);
    double lo = static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin()) + 1;
    double hi = static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
    ASSERT_GE(hi, lo) << "not an inserted value: " << v;
    RecordProperty("p99_eps_" + std::to_string(eps), std::to_string(v));
    // Above the target the query rule allows a = ceil(f(t)/2) = ceil(eps*n)
    // ranks. Below it the targeted invariant grows by 2*eps/(1-q) per rank,
    // so for eps 0.001 the rule itself only promises a/(1 - 0.2) there (a
    // real capture has landed 78 ranks below with a = 76).
    const double a = std::ceil(eps * n);
    const double slope = 2 * eps / (1 - 0.99);
    const double below = slope < 1 ? std::ceil(a / (1 - slope)) : a;
    double err = want < lo ? lo - want : (want > hi ? want - hi : 0);
    EXPECT_LE(err, want > hi ? below : a)
        << "eps " << eps << ": answer " << v << " ns at ranks [" << lo << "," << hi
        << "], exact p99 " << sorted[static_cast<size_t>(want) - 1] << " ns at rank " << want;
  }
}

}  // namespace
}  // namespace twa::dbagent
