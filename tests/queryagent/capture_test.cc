// A real capture with binary keys: redis-cli against a real redis-server,
// recorded with tcpdump (tools/record_redis_capture.sh), replayed through the
// connection sniffer and the Redis decoder into the sampler, whose digest
// queue announces to the fake API over HTTP. Every distinct digest must be
// announced exactly once, and no MIGRATE password may reach any output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "queryagent/querylog.h"
#include "queryagent/sampler.h"
#include "redis/conn.h"
#include "redis/digest.h"
#include "sniffer/filter.h"
#include "testpeers.h"
#include "testutil/capture_writer.h"
#include "xnet/transport.h"

namespace twa::queryagent {
namespace {

using namespace testpeers;

bool HaveTools() {
  return geteuid() == 0 &&
         std::system("command -v redis-server redis-cli tcpdump >/dev/null 2>&1") == 0;
}

// redis-cli reads one command a line; "\xHH" in double quotes is a byte.
const char* kCommands = R"(SET "\xff\x00k1" v
GET "\xff\x00k1"
GET "\xff\x00k1"
GET "\xfe\xfd"
SET "caf\xc3\xa9" v
GET "caf\xc3\xa9"
GET "\xc3"
HSET "h\x80" "f\xff" v
HGET "h\x80" "f\xff"
DEL "\x80" "\x81" "\x82"
GET user:1
GET user:2
SET "\xe2\x82" "\xe2\x82\xac"
MIGRATE 127.0.0.1 1 k 0 10 AUTH hunter2
MIGRATE 127.0.0.1 1 k 0 10 auth hunter2
MIGRATE 127.0.0.1 1 k 0 10 AUTH2 admin
PING
)";

// Commands the server counted (calls and rejected calls): redis-cli adds its
// own to ours.
uint64_t ServerCalls(const std::string& dir) {
  std::istringstream in(ReadFile(dir + "/commandstats.txt"));
  std::regex re(R"(:calls=(\d+),.*,rejected_calls=(\d+))");
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, re)) n += std::stoull(m[1]) + std::stoull(m[2]);
  }
  return n;
}

class BinaryKeysCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs root, redis-server, redis-cli and tcpdump";
    dir_ = testutil::MakeTempDir("twa-sampler-capture");
  }
  void TearDown() override {
    if (!dir_.empty()) testutil::RemoveTree(dir_);
  }
  // Records the commands; the server's port, 0 on failure.
  int Record() {
    WriteFile(dir_ + "/cmds.txt", kCommands);
    std::string cmd = SourceDir() + "/tools/record_redis_capture.sh " + dir_ +
                      " 'redis-cli -p $PORT < " + dir_ + "/cmds.txt' > " + dir_ + "/port.txt";
    if (std::system(cmd.c_str()) != 0) return 0;
    return std::atoi(ReadFile(dir_ + "/port.txt").c_str());
  }

  std::string dir_;
};

TEST_F(BinaryKeysCapture, EveryDistinctDigestAnnouncedOnce) {
  int port = Record();
  ASSERT_GT(port, 0) << ReadFile(dir_ + "/command.log") << ReadFile(dir_ + "/tcpdump.log");

  FakeApi fake;
  ASSERT_TRUE(fake.Start(dir_, nullptr));
  ASSERT_FALSE(xnet::NetSetup("", false, false));
  auto client = api::NewClient("tok");
  client->BaseURL = "http://127.0.0.1:" + std::to_string(fake.Port());

  // Replay into the sampler, noting every event's identifier and digest.
  redis::QueryEventChan replayed(1024), toSampler(1024);
  std::map<uint64_t, std::string> digests;
  size_t events = 0;
  std::thread tee([&] {
    while (auto ev = replayed.Recv()) {
      ++events;
      digests[(*ev)->QueryID()] = std::string((*ev)->Digest());
      toSampler.Send(std::move(*ev));
    }
    toSampler.Close();
  });
  TickChan ticks(1);
  auto dq =
      NewDigestQueue(500, 20000, 0, std::make_shared<QueriesServiceAPI>(client->Queries), ticks);
  ASSERT_TRUE(dq.has_value());
  ASSERT_FALSE(OpenQueryLog(dir_ + "/queries.csv", 0));
  SamplerOptions opts;
  auto startup = NewStartupFilters(opts);
  ASSERT_TRUE(startup.has_value());
  api::QuerySampleChan samples(1000);
  SampleDigestStateChan states(10000);
  std::thread sampler(
      [&] { SampleStats(toSampler, dq->get(), &samples, &states, false, opts, *startup); });

  sniffer::CaptureSettings s;
  s.handlerFactory = redis::NewRedisConnectionStateFactory(&replayed, true);
  auto sn =
      sniffer::NewTcpDumpSniffer(dir_ + "/capture.pcap", "127.0.0.1:" + std::to_string(port), s);
  ASSERT_TRUE(sn.has_value()) << sn.error().Message();
  (*sn)->Run(10000);
  replayed.Close();
  tee.join();
  sampler.join();
  // One tick sends a batch, the close sends the rest.
  ticks.Send(std::chrono::system_clock::now());
  (*dq)->Close();
  ASSERT_FALSE(CloseQueryLog());

  EXPECT_EQ(events, ServerCalls(dir_));
  std::multiset<std::string> announced;
  std::map<std::string, std::string> announcedDigest;
  for (const auto& line : fake.Lines()) {
    api::json r = api::json::parse(line);
    ASSERT_EQ(r["path"], "/v2/queries");
    ASSERT_TRUE(r.contains("json")) << line;  // valid JSON, so valid UTF-8
    for (const auto& q : r["json"]) {
      announced.insert(q["id"].get<std::string>());
      announcedDigest[q["id"].get<std::string>()] = q["digest"].get<std::string>();
      EXPECT_TRUE(q["tags"].is_null());
    }
  }
  std::multiset<std::string> want;
  for (const auto& [id, d] : digests) {
    want.insert(std::to_string(id));
    EXPECT_EQ(announcedDigest[std::to_string(id)], api::ReplaceInvalidUTF8(d)) << d;
    EXPECT_EQ(d.find("hunter"), std::string::npos) << d;
    EXPECT_EQ(d.find("admin"), std::string::npos) << d;
  }
  EXPECT_EQ(announced, want);
  EXPECT_TRUE(digests.contains(redis::QueryIdOf("get \xff?")));
  EXPECT_TRUE(digests.contains(redis::QueryIdOf("migrate ? ? k ? ? auth ?")));
  EXPECT_TRUE(digests.contains(redis::QueryIdOf("migrate ? ? k ? ? auth? ?")));

  // One query-log row per distinct digest; no password in it or in any sample.
  // (No text here holds a line feed.)
  std::string log = ReadFile(dir_ + "/queries.csv");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(digests.size()));
  EXPECT_EQ(log.find("hunter"), std::string::npos);
  std::optional<api::QuerySample> qs;
  int sampled = 0;
  while (samples.TryRecv(&qs) == api::QuerySampleChan::TryResult::kItem) {
    ++sampled;
    EXPECT_EQ(qs->Text.find("hunter"), std::string::npos) << qs->Text;
    qs.reset();
  }
  // New queries are sampled, at most five a second.
  EXPECT_GT(sampled, 0);
}

}  // namespace
}  // namespace twa::queryagent
