// Real Redis traffic: redis-benchmark runs against a real redis-server while
// tcpdump records it (tools/record_redis_capture.sh); the capture is then
// replayed through a file sniffer with the recording decoder. Every request
// byte must reach its connection's decoder exactly once and in order, so
// counting the RESP commands in the delivered bytes gives the server's own
// count (calls plus rejected calls). Needs root (capture on lo) and the
// Redis tools; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "sniffer/filter.h"
#include "sniffer/recording_handler.h"
#include "sniffer/redis_counts.h"
#include "sniffer/sniffer.h"
#include "testutil/capture_writer.h"

namespace twa::sniffer {
namespace {

using testing::CountCommands;
using testing::Recorder;
using testing::RecordingHandler;
using testing::ServerTotal;

// The paths are fixed, so tools installed anywhere but /usr/bin count as absent and the tests skip
// instead of failing.
bool HaveTools() {
  return geteuid() == 0 && access("/usr/bin/redis-server", X_OK) == 0 &&
         access("/usr/bin/redis-benchmark", X_OK) == 0 && access("/usr/bin/tcpdump", X_OK) == 0;
}

// Runs cmd through the shell and returns its standard output; standard error is left out unless
// cmd redirects it. *status gets the raw wait status from pclose, so exit code 1 arrives as 256,
// or -1 when the pipe could not be opened. Callers compare it with 0 and nothing else.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) {
    *status = -1;
    return out;
  }
  // The output is read to its end before pclose, so the child cannot block on a full pipe while
  // this side waits for it to exit.
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = pclose(f);
  return out;
}

// One recorded workload: dir holds capture.pcap and commandstats.txt, port is the server's port
// during the recording. The directory outlives the test that made it and is removed in
// TearDownTestSuite.
struct Capture {
  std::string dir;
  int port = 0;
};

class ReplayTest : public ::testing::TestWithParam<std::tuple<const char*, CapSyncMode>> {
 protected:
  // Null until the first Get, so a run in which the tests skip records nothing and has nothing to
  // remove.
  static std::map<std::string, Capture>* captures_;

  static void TearDownTestSuite() {
    if (!captures_) return;
    for (auto& [k, c] : *captures_) twa::testutil::RemoveTree(c.dir);
    delete captures_;
    captures_ = nullptr;
  }

  // Records each workload once for all modes.
  static const Capture* Get(const std::string& name, const std::string& cmd) {
    // The pointers handed out point into this map. std::map does not move its elements on
    // insertion, so they stay valid while other workloads are added.
    if (!captures_) captures_ = new std::map<std::string, Capture>();
    auto it = captures_->find(name);
    if (it != captures_->end()) return &it->second;
    Capture c;
    c.dir = twa::testutil::MakeTempDir("sniffer-replay");
    int status = 0;
    // The single quotes keep the shell from expanding $PORT here, so the script receives it
    // literally; a workload command must therefore contain no single quote itself. Merging
    // standard error into the output gives the failure message below its text.
    std::string out = RunCommand(std::string(TWA_SOURCE_DIR) + "/tools/record_redis_capture.sh " +
                                     c.dir + " '" + cmd + "' 2>&1",
                                 &status);
    // A failure is not stored in the map, so the next mode of the same workload tries to record
    // again.
    if (status != 0) {
      ADD_FAILURE() << "recording failed: " << out;
      return nullptr;
    }
    // atoi takes the leading digits and stops at the first other character, so the script has to
    // print the port before anything else.
    c.port = std::atoi(out.c_str());
    (*captures_)[name] = c;
    return &(*captures_)[name];
  }
};
std::map<std::string, Capture>* ReplayTest::captures_ = nullptr;

// The keys must match the names in the instantiation below, since the test looks them up with
// at(), which throws for an unknown name.
const std::map<std::string, std::string> kWorkloads = {
    {"plain", "redis-benchmark -p $PORT -n 2000 -q -t ping,set,get,incr,lpush,rpop,sadd,mset"},
    {"pipelined", "redis-benchmark -p $PORT -n 20000 -P 16 -q -t set,get,lpush"},
    {"bigvalues", "redis-benchmark -p $PORT -n 200 -c 10 -d 60000 -q -t set,get"},
    {"clients300", "redis-benchmark -p $PORT -n 3000 -c 300 -q -t set,get"},
};

TEST_P(ReplayTest, EveryRequestByteOnceAndInOrder) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, redis-server, redis-benchmark and tcpdump";
  const std::string name = std::get<0>(GetParam());
  const Capture* cap = Get(name, kWorkloads.at(name));
  ASSERT_NE(cap, nullptr);
  const uint64_t want = ServerTotal(cap->dir + "/commandstats.txt");
  // ServerTotal returns 0 for a file it cannot open or that has no matching lines. Without this
  // check an empty recording would agree with an empty count and pass.
  ASSERT_GT(want, 0u);

  auto rec = std::make_shared<Recorder>();
  CaptureSettings settings;
  settings.handlerFactory = RecordingHandler::Factory(rec);
  auto s = NewTcpDumpSniffer(cap->dir + "/capture.pcap", "127.0.0.1:" + std::to_string(cap->port),
                             settings);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Nothing reads this channel until Run has returned, so its capacity has to cover the events of
  // the whole replay.
  auto events = std::make_shared<Chan<ConnectionState>>(100000);
  (*s)->ConnectionEvent = events;
  (*s)->SetSyncMode(std::get<1>(GetParam()));
  (*s)->Run(1000);

  uint64_t got = 0, discarded = 0;
  size_t conns = 0;
  for (const auto& c : rec->Conns()) {
    // Both are fresh for each connection because CountCommands sets *bad but does not clear it,
    // and leaves *rest untouched when it finds bad bytes.
    bool bad = false;
    size_t rest = 0;
    got += CountCommands(c.requestBytes, &rest, &bad);
    EXPECT_FALSE(bad) << "connection " << conns << " request bytes are not a command stream";
    EXPECT_EQ(rest, 0u) << "connection " << conns << " ends inside a command";
    discarded += c.requestsDiscarded;
    ++conns;
  }
  EXPECT_EQ(got, want);
  // A request call without a reader means that data was given up, which a total that happens to
  // agree would not reveal.
  EXPECT_EQ(discarded, 0u);
  RecordProperty("commands", std::to_string(got));
  RecordProperty("connections", std::to_string(conns));
  std::optional<ConnectionState> ev;
  int lru = 0;
  while (events->TryRecv(&ev) == Chan<ConnectionState>::TryResult::kItem)
    lru += *ev == ConnCloseLru;
  // An eviction would cut a connection's byte stream in two. The table holds 1000 connections
  // against at most 300 parallel benchmark clients, so none is due.
  EXPECT_EQ(lru, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Redis, ReplayTest,
    ::testing::Combine(::testing::Values("plain", "pipelined", "bigvalues", "clients300"),
                       ::testing::Values(CapSyncModeSync, CapSyncModeAsync, CapSyncModeAuto)),
    [](const auto& info) {
      CapSyncMode m = std::get<1>(info.param);
      return std::string(std::get<0>(info.param)) + "_" +
             (m == CapSyncModeSync    ? "sync"
              : m == CapSyncModeAsync ? "async"
                                      : "auto");
    });

// Live capture on lo through the device constructor and its filter, against
// a real server and client on loopback.
TEST(LiveCapture, LoopbackRedisTraffic) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, redis-server, redis-benchmark and tcpdump";
  std::string dir = twa::testutil::MakeTempDir("sniffer-live");
  int status = 0;
  // Binding to port 0 lets the kernel choose a free port, which the script prints.
  std::string port = RunCommand(
      "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
      "print(s.getsockname()[1])'",
      &status);
  // Strips the trailing newline, which would otherwise split the server command. For empty output
  // npos + 1 wraps to 0 and the string stays empty.
  port.erase(port.find_last_not_of("\n") + 1);
  std::string sock = dir + "/redis.sock";
  // The control commands go through the unix socket, so they do not cross lo and the sniffer does
  // not see them, though the server counts them.
  std::string server = "redis-server --port " + port + " --bind 127.0.0.1 --unixsocket " + sock +
                       " --save '' --appendonly no --dir " + dir + " --daemonize yes --pidfile " +
                       dir + "/redis.pid --logfile " + dir + "/redis.log";
  RunCommand(server, &status);
  ASSERT_EQ(status, 0);
  // The daemonized server may not answer at once; 200 tries with 25 ms pauses give it about five
  // seconds.
  for (int i = 0; i < 200; ++i) {
    RunCommand("redis-cli -s " + sock + " ping >/dev/null 2>&1", &status);
    if (status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Clears the pings above from the server's statistics; the sniffer has no record of them, so
  // they would break the comparison.
  RunCommand("redis-cli -s " + sock + " config resetstat >/dev/null", &status);

  auto rec = std::make_shared<Recorder>();
  Netdevice lo;
  lo.Name = "lo";
  lo.IsLoopback = true;
  lo.Binds = {pcap::TCPAddr{*pcap::IP::Parse("127.0.0.1"), std::atoi(port.c_str())}};
  CaptureSettings settings;
  settings.bufferSize = 8 << 20;
  // Larger than the biggest IPv4 packet of 65535 bytes, so no payload is cut short.
  settings.snapLen = 262144;
  settings.timeoutMs = 10;
  settings.handlerFactory = RecordingHandler::Factory(rec);
  auto s = NewTcpConnectionSniffer(lo, settings);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::thread th([&] { (*s)->Run(1000); });

  RunCommand("redis-benchmark -p " + port + " -n 1000 -c 5 -q -t set,get >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
  std::string stats = RunCommand("redis-cli -s " + sock + " info commandstats", &status);
  // Let the last packets arrive, then stop the capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Run blocks its thread until it is stopped, and the join must come before the recorder is read,
  // so that no call is still on its way.
  StopAllSniffers();
  th.join();
  RunCommand("redis-cli -s " + sock + " shutdown nosave >/dev/null 2>&1", &status);

  {
    // The inner scope closes the stream, which flushes the text to disk before ServerTotal opens
    // the same file.
    std::ofstream out(dir + "/stats.txt");
    out << stats;
  }
  const uint64_t want = ServerTotal(dir + "/stats.txt") - 1;  // less the resetstat itself
  uint64_t got = 0;
  for (const auto& c : rec->Conns()) {
    bool bad = false;
    size_t rest = 0;
    got += CountCommands(c.requestBytes, &rest, &bad);
    EXPECT_FALSE(bad);
  }
  EXPECT_EQ(got, want);
  twa::testutil::RemoveTree(dir);
}

}  // namespace
}  // namespace twa::sniffer
