// The Prometheus endpoint's cost: one scrape's CPU time and body with 20,000
// distinct digests and 8,000 connections (each from a host of its own), the
// families' once-a-second hand-over, and the counting rate with and without
// 10 scrapers reading /metrics as fast as they can.
//
//   bench_expose [seconds per counting run, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbagent/metrics.h"
#include "dbagent/test_event.h"
#include "expose/server.h"

namespace {

using twa::expose::Format;
using twa::expose::Registry;

// Exposed returns a pointer into the event itself, so the facts stay valid only as long as the
// event does.
struct ServerEvent : twa::testing::TestEvent {
  twa::redis::ExposedFacts facts;
  const twa::redis::ExposedFacts* Exposed() const override { return &facts; }
};

// Counts the calling thread alone, so server and scraper threads are not charged. Only the
// difference of two readings taken on one thread means anything.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The fixed seed gives the same events on every run. n must be at least digests and at least conns
// for each of them to appear; main passes 200,000 against 20,000 and 8,000.
std::vector<twa::redis::QueryEventPtr> Mix(size_t n, int digests, int conns) {
  static const char* kVerbs[] = {"get", "set", "hget", "hset", "del", "incr", "lpush", "rpop",
                                 "sadd", "zadd", "zrange", "expire", "mget", "exists"};
  std::mt19937_64 g(1);
  // The rate is the inverse of the mean, here 150,000 ns.
  std::exponential_distribution<double> fast(1 / 150e3);
  std::vector<twa::redis::QueryEventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ServerEvent e;
    // Every digest and every connection at least once, then at random.
    const int d = i < static_cast<size_t>(digests) ? static_cast<int>(i) : static_cast<int>(g() % digests);
    const int c = i < static_cast<size_t>(conns) ? static_cast<int>(i) : static_cast<int>(g() % conns);
    // The multiplier is odd, so distinct d give distinct ids modulo 2^64, and d + 1 keeps digest 0
    // from getting id 0.
    e.id = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(d + 1);
    // The verb depends on d alone, so a digest keeps one verb across its events: d = 15 is "set"
    // each time.
    e.verb = kVerbs[d % std::size(kVerbs)];
    e.digest = std::string(e.verb) + " app:tenant" + std::to_string(d) + ":\"session\" ?";
    e.origin = "10." + std::to_string(c / 65536 % 256) + "." + std::to_string(c / 256 % 256) +
               "." + std::to_string(c % 256) + ":40000";
    // With 14 verbs, d and its verb's index have the same parity, so each verb is seen on one
    // server only: "get" on 6380, "set" on 6379.
    e.facts.server = d % 2 ? "127.0.0.1:6379" : "127.0.0.1:6380";
    e.facts.replyBytes = 40;
    // About one event in 100 is slow, 20 ms plus 15 ms on average; the others take 1 µs plus 150
    // µs on average.
    e.duration = std::chrono::nanoseconds(
        static_cast<int64_t>(g() % 100 == 0 ? 20e6 + fast(g) * 100 : 1000 + fast(g)));
    out.push_back(twa::redis::MakeEvent<ServerEvent>(std::move(e)));
  }
  return out;
}

// Returns the raw response, headers included and still compressed if the server chose gzip. A
// failed connect gives an empty string, which the scrapers do not count.
std::string Get(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static const char req[] = "GET /metrics HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n";
    (void)!write(fd, req, sizeof req - 1);
    char buf[65536];
    // There is no length parsing: the response ends when the server closes the connection, and a
    // read error ends it too.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Events counted per second over `seconds`, one emission a second, while
// `scrapers` threads read /metrics.
struct Rate {
  double wall;          // events per second of wall time
  double cpu;           // events per second of the counting thread's CPU
  double maxEmitMs;     // the longest once-a-second emission (lock included)
  // A total for the run, not a rate; main divides it by the seconds asked for.
  uint64_t scrapes;
};

// pause: each scraper's wait between its scrapes (0: none).
Rate CountingRate(const std::vector<twa::redis::QueryEventPtr>& events, int scrapers,
                  double seconds, std::chrono::milliseconds pause) {
  // One registry is shared: the families feed it as their observer and the server answers scrapes
  // from it.
  auto reg = std::make_shared<Registry>(twa::expose::ExposeOptions{});
  twa::dbagent::MetricsOptions mo;
  mo.hostID = 1;
  mo.observer = reg;
  twa::dbagent::Families fam(mo);
  // Port 0 lets the kernel pick a free port, which is read back below.
  auto srv = twa::expose::Server::Start("127.0.0.1:0", reg);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().c_str());
    std::exit(1);
  }
  const uint16_t port = (*srv)->Port();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < scrapers; ++i)
    ts.emplace_back([&] {
      while (!stop.load()) {
        if (!Get(port).empty()) done.fetch_add(1);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = ThreadCpu();
  double maxEmit = 0;
  auto nextEmit = start + std::chrono::seconds(1);
  uint64_t counted = 0;
  size_t i = 0;
  for (;;) {
    // The deadlines are checked only between batches. i runs on across batches and wraps: with
    // 200,000 events, the 49th batch starts at 196,608 and returns to event 0 after 3,392.
    for (int k = 0; k < 4096; ++k, ++i) fam.Add(*events[i % events.size()], std::chrono::steady_clock::now());
    counted += 4096;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextEmit) {
      fam.Emit(std::chrono::system_clock::now());
      maxEmit = std::max(maxEmit, std::chrono::duration<double>(
                                      std::chrono::steady_clock::now() - now).count());
      // Stepping from the previous deadline, not from now, keeps a late emission from shifting the
      // later ones.
      nextEmit += std::chrono::seconds(1);
    }
    // Tested after the emission, so a 3 second run still includes the one due at 3 s.
    if (now - start >= std::chrono::duration<double>(seconds)) break;
  }
  // Both clocks are read before the join, so waiting for the last scrapes does not lower the
  // rates.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ThreadCpu() - cpu0;
  stop = true;
  // The scrapers hold references to this function's locals, so they must finish before it returns.
  for (auto& t : ts) t.join();
  const double n = static_cast<double>(counted);
  return Rate{n / secs, n / cpu, maxEmit * 1e3, done.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  constexpr int kDigests = 20000, kConns = 8000;
  const auto events = Mix(200000, kDigests, kConns);

  // What the endpoint adds to each event: per server and verb, bands per
  // digest, reply bytes and error classes.
  for (bool on : {false, true}) {
    twa::dbagent::MetricsOptions mo;
    mo.hostID = 1;
    if (on) mo.observer = std::make_shared<Registry>(twa::expose::ExposeOptions{});
    twa::dbagent::Families fam(mo);
    // An untimed pass and emission first, so that the timed rounds meet digests already seen.
    for (const auto& e : events) fam.Add(*e, std::chrono::steady_clock::now());
    fam.Emit(std::chrono::system_clock::now());
    const double t0 = ThreadCpu();
    constexpr int kRounds = 10;
    for (int r = 0; r < kRounds; ++r) {
      for (const auto& e : events) fam.Add(*e, std::chrono::steady_clock::now());
      fam.Emit(std::chrono::system_clock::now());
    }
    // The divisor is 10 rounds of 200,000 events, so 0.2 s of CPU would print as 100 ns.
    const double per = (ThreadCpu() - t0) / (kRounds * static_cast<double>(events.size()));
    std::printf("families, endpoint %-3s: %.1f ns CPU per event (emission included)\n",
                on ? "on" : "off", per * 1e9);
  }

  for (size_t shown : {size_t{100}, size_t{20000}}) {
    twa::expose::ExposeOptions eo;
    // 100 is far below the digests and hosts in the mix; 20,000 is enough for all of them.
    eo.maxDigests = shown;
    eo.maxClients = shown;
    auto reg = std::make_shared<Registry>(eo);
    twa::dbagent::MetricsOptions mo;
    mo.hostID = 1;
    mo.observer = reg;
    twa::dbagent::Families fam(mo);
    double emitCpu = 0;
    for (int s = 0; s < 3; ++s) {
      for (const auto& e : events) fam.Add(*e, std::chrono::steady_clock::now());
      const double t0 = ThreadCpu();
      fam.Emit(std::chrono::system_clock::now());
      // Overwritten each round, so the third emission is the one reported; the Add calls fall
      // outside the timing.
      emitCpu = ThreadCpu() - t0;
    }
    std::printf("series shown per family %zu: %d digests, %d client hosts held\n", shown,
                static_cast<int>(reg->DigestEntries()), kConns);
    std::printf("  one second's emission with the hand-over: %.2f ms CPU\n", emitCpu * 1e3);
    for (auto [name, f, gz] : {std::tuple{"text", Format::kText, false},
                               std::tuple{"openmetrics", Format::kOpenMetrics, false},
                               std::tuple{"text+gzip", Format::kText, true}}) {
      constexpr int kRounds = 30;
      size_t bytes = 0;
      const double t0 = ThreadCpu();
      for (int r = 0; r < kRounds; ++r) {
        std::string body = reg->Render(f);
        // Compression is called directly, so its cost is timed without any socket work.
        if (gz) body = twa::expose::Gzip(body);
        bytes = body.size();
      }
      const double per = (ThreadCpu() - t0) / kRounds;
      std::printf("  scrape %-12s %8.2f ms CPU  body %8zu bytes\n", name, per * 1e3, bytes);
    }
  }

  using std::chrono::milliseconds;
  // No scrapers is the baseline, then ten pausing 100 ms between scrapes, then ten without a
  // pause.
  for (auto [scrapers, pause] : {std::pair{0, milliseconds(0)}, std::pair{10, milliseconds(100)},
                                 std::pair{10, milliseconds(0)}}) {
    const Rate r = CountingRate(events, scrapers, seconds, pause);
    std::printf(
        "counting with %2d scrapers (pause %3d ms): %.2f M events/s of wall time, %.2f M per CPU second of the "
        "counting thread, longest emission %.1f ms, %.0f scrapes/s\n",
        scrapers, static_cast<int>(pause.count()), r.wall / 1e6, r.cpu / 1e6, r.maxEmitMs, static_cast<double>(r.scrapes) / seconds);
  }
  return 0;
}
