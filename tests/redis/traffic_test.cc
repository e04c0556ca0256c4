// Real traffic: record redis-benchmark and redis-cli sessions against a real
// redis-server (tools/record_redis_capture.sh), replay the capture through
// the connection sniffer with the Redis handler factory, and compare the
// events per verb with the server's own counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "capture_util.h"
#include "redis/conn.h"
#include "redis/internal/cmdtable.h"
#include "sniffer/filter.h"
#include "testutil/capture_writer.h"

namespace twa::redis {
namespace {

using testing::HaveTools;
using testing::ReadFile;
using testing::ServerCounts;

struct Replay {
  std::map<std::string, uint64_t> byVerb;
  uint64_t events = 0;
  uint64_t withText = 0;
};

Replay ReplayCapture(const std::string& file, const std::string& endpoint,
                     sniffer::CapSyncMode mode) {
  QueryEventChan q(1024);
  Replay r;
  std::thread consumer([&] {
    while (auto ev = q.Recv()) {
      ++r.events;
      ++r.byVerb[std::string((*ev)->Verb())];
      if (!(*ev)->TextIsEmpty()) ++r.withText;
    }
  });
  sniffer::CaptureSettings s;
  s.handlerFactory = NewRedisConnectionStateFactory(&q, true);
  auto sn = sniffer::NewTcpDumpSniffer(file, endpoint, s);
  if (!sn) {
    ADD_FAILURE() << sn.error().Message();
  } else {
    (*sn)->SetSyncMode(mode);
    (*sn)->Run(10000);
  }
  q.Close();
  consumer.join();
  return r;
}

// Every verb of the table: as many events as the server counted. Returns
// the verbs the server saw that the table does not know.
std::set<std::string> Compare(const std::map<std::string, uint64_t>& server, const Replay& r) {
  const auto& table = internal::Commands();
  for (const auto& [name, row] : table) {
    std::string verb(name);
    uint64_t want = server.contains(verb) ? server.at(verb) : 0;
    uint64_t got = r.byVerb.contains(verb) ? r.byVerb.at(verb) : 0;
    EXPECT_EQ(got, want) << "verb " << verb;
  }
  std::set<std::string> unknown;
  for (const auto& [verb, n] : server) {
    if (!table.contains(verb)) unknown.insert(verb);
  }
  return unknown;
}

class TrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs root, redis-server, redis tools and tcpdump";
    dir_ = testutil::MakeTempDir("twa-redis-traffic");
  }
  void TearDown() override {
    if (!dir_.empty()) testutil::RemoveTree(dir_);
  }

  // Records, replays in both processing modes, compares; returns the
  // server's verbs the table does not know.
  std::set<std::string> Run(const std::string& command, uint64_t minEvents) {
    const std::string endpoint = testing::Record(dir_, command);
    if (endpoint.empty()) {
      ADD_FAILURE() << ReadFile(dir_ + "/command.log") << ReadFile(dir_ + "/tcpdump.log");
      return {};
    }
    auto server = ServerCounts(dir_);
    EXPECT_FALSE(server.empty());
    std::set<std::string> unknown;
    for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAuto}) {
      SCOPED_TRACE(mode == sniffer::CapSyncModeSync ? "sync" : "auto");
      Replay r = ReplayCapture(dir_ + "/capture.pcap", endpoint, mode);
      EXPECT_GE(r.events, minEvents);
      EXPECT_EQ(r.withText, r.events);
      unknown = Compare(server, r);
    }
    std::cout << "[ server verbs outside the table ]";
    for (const auto& v : unknown) std::cout << ' ' << v;
    std::cout << std::endl;
    return unknown;
  }

  std::string dir_;
};

TEST_F(TrafficTest, BenchmarkDefaultTests) {
  auto unknown = Run("redis-benchmark -p $PORT -n 1000 -c 20 -q", 19000);
  EXPECT_TRUE(unknown.contains("zpopmin"));
}

TEST_F(TrafficTest, BenchmarkPipelined) {
  Run("redis-benchmark -p $PORT -n 20000 -P 32 -c 10 -t set,get,incr,lpush,mset -q", 100000);
}

TEST_F(TrafficTest, BenchmarkLargeValues) {
  // 100000-byte values: every SET spans several packets; under the bulk limit.
  Run("redis-benchmark -p $PORT -n 300 -d 100000 -c 5 -t set,get -q", 600);
}

TEST_F(TrafficTest, ScriptedRespAndInlineCommands) {
  // One or more commands of many table groups through redis-cli (RESP),
  // including wrong argument counts (rejected by the server), then inline
  // commands over a raw connection.
  const char* script = R"(SET user:1 alice
GET user:1
SET k v EX 60
MSET a 1 b 2
MGET a b user:1
INCR counter
DECRBY counter 5
APPEND k more
STRLEN k
GETRANGE k 0 2
SETRANGE k 0 x
EXISTS k
TYPE k
TTL k
PTTL k
PERSIST k
EXPIRE k 100
PEXPIRE k 100000
RENAME k k2
RENAMENX k2 k3
DEL k3 a b
HSET h f1 v1
HMSET h f2 v2 f3 v3
HGET h f1
HMGET h f1 f2
HGETALL h
HKEYS h
HVALS h
HLEN h
HEXISTS h f1
HINCRBY h n 2
HINCRBYFLOAT h x 1.5
HDEL h f1
HSCAN h 0
LPUSH l a b c
RPUSH l d
LRANGE l 0 -1
LINDEX l 0
LSET l 0 z
LINSERT l BEFORE z y
LREM l 1 y
LTRIM l 0 10
LLEN l
LPOP l
RPOP l
RPOPLPUSH l l2
SADD s a b c
SREM s c
SISMEMBER s a
SMEMBERS s
SCARD s
SRANDMEMBER s 2
SINTER s s
SUNION s s
SDIFF s s
SUNIONSTORE s2 s s
SMOVE s s2 a
SSCAN s 0
ZADD z 1 a 2 b
ZSCORE z a
ZRANK z b
ZCARD z
ZCOUNT z 0 10
ZRANGE z 0 -1 WITHSCORES
ZRANGEBYSCORE z -inf +inf
ZREVRANGE z 0 -1
ZINCRBY z 3 a
ZREM z b
ZSCAN z 0
PFADD hll a b
PFCOUNT hll
SETBIT bits 7 1
GETBIT bits 7
BITCOUNT bits
BITPOS bits 1
BITOP AND dst bits bits
SCAN 0 MATCH user:* COUNT 100
KEYS user:*
DBSIZE
RANDOMKEY
ECHO hello
PING
TIME
INFO server
CLIENT SETNAME probe
CLIENT GETNAME
CLIENT LIST
CONFIG GET maxmemory
CONFIG SET maxmemory 0
SCRIPT LOAD "return 1"
EVAL "return 1" 0
COMMAND COUNT
OBJECT ENCODING user:1
SLOWLOG GET
DUMP user:1
MULTI
SET t 1
GET t
EXEC
LASTSAVE
ROLE
SELECT 0
GET
SET onlykey
HGET h
ZPOPMIN z
XADD stream * f v
GETDEL user:1
FLUSHDB
)";
  std::ofstream(dir_ + "/script.txt") << script;
  std::string inline_ =
      "{ exec 3<>/dev/tcp/127.0.0.1/$PORT && printf 'PING\\r\\nSET inl 1\\r\\nGET "
      "inl\\r\\nget  inl\\r\\nEXISTS inl x\\r\\nQUIT\\r\\n' >&3 && timeout 5 cat <&3 "
      ">/dev/null; }";
  // The raw connection sends the inline lines at once and reads the
  // replies until the server closes after QUIT: a client that closes first
  // may make the server's replies (not its work) vanish, and commands
  // without a reply on the wire count as unanswered.
  std::string command = "redis-cli -p $PORT < " + dir_ + "/script.txt && " + inline_;
  auto unknown = Run(command, 100);
  EXPECT_TRUE(unknown.contains("xadd"));
}

}  // namespace
}  // namespace twa::redis
