// Real Redis traffic recorded on lo with tcpdump: every frame decodes, and
// the client byte streams carry exactly the commands the server counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "pcap/handle.h"
#include "testutil/capture_writer.h"

namespace twa::pcap {
namespace {

// Counts complete RESP commands (arrays of bulk strings, or inline lines) in a
// client stream;
// returns -1 when the stream is not such a sequence.
long countCommands(const std::string& s) {
  long n = 0;
  size_t i = 0;
  auto readLine = [&](char kind, long* v) {
    if (i >= s.size() || s[i] != kind) return false;
    size_t e = s.find("\r\n", i);
    if (e == std::string::npos) return false;
    *v = std::strtol(s.c_str() + i + 1, nullptr, 10);
    i = e + 2;
    return true;
  };
  while (i < s.size()) {
    long items;
    if (s[i] != '*') {
      // An inline command: one line.
      size_t e = s.find("\r\n", i);
      if (e == std::string::npos) return -1;
      i = e + 2;
      n++;
      continue;
    }
    if (!readLine('*', &items)) return -1;
    for (long k = 0; k < items; k++) {
      long len;
      if (!readLine('$', &len) || i + static_cast<size_t>(len) + 2 > s.size()) return -1;
      i += static_cast<size_t>(len) + 2;
    }
    n++;
  }
  return n;
}

// calls + rejected_calls of every command in the server's INFO commandstats.
long serverCommands(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long total = 0;
  std::regex re(R"(calls=(\d+).*rejected_calls=(\d+))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (line.starts_with("cmdstat_") && std::regex_search(line, m, re)) {
      total += std::stol(m[1]) + std::stol(m[2]);
    }
  }
  return total;
}

struct Recording {
  const char* iface;  // lo: Ethernet frames; any: the second cooked format
  const char* command;
  // What the server may not have run: -c × -P per test (ping is two).
  long unanswered;
};

class RealCapture : public ::testing::TestWithParam<Recording> {};

TEST_P(RealCapture, DecodesEveryFrameAndEveryCommand) {
  if (geteuid() != 0) GTEST_SKIP() << "recording on lo needs root";
  std::string dir = testutil::MakeTempDir("twa-real");
  std::string cmd = std::string("IFACE=") + GetParam().iface + " " + TWA_SOURCE_DIR +
                    "/tools/record_redis_capture.sh " + dir + " '" + GetParam().command + "' > " +
                    dir + "/port.txt 2>" + dir + "/record.log";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  int port = 0;
  std::ifstream(dir + "/port.txt") >> port;
  ASSERT_GT(port, 0);

  auto p = Pcap::OpenOffline(dir + "/capture.pcap");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ((*p)->Datalink(),
            std::string(GetParam().iface) == "any" ? kDltLinuxSll2 : kDltEthernet);
  std::map<uint16_t, std::string> requests;  // by client port, in capture order
  uint32_t decoded = 0;
  uint64_t responseBytes = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    decoded++;
    if (pkt.Dest == port) {
      requests[pkt.Source].append(pkt.Payload.begin(), pkt.Payload.end());
    } else {
      responseBytes += pkt.Payload.size();
    }
    return false;
  });
  // Every frame of the capture is TCP over IPv4.
  EXPECT_EQ(decoded, (*p)->PacketCount());
  for (int c = 1; c < kPktDecodeStatusCount; c++) {
    EXPECT_EQ((*p)->DecodeFailures(static_cast<PktDecodeStatus>(c)), 0u)
        << String(static_cast<PktDecodeStatus>(c));
  }
  EXPECT_GT(responseBytes, 0u);

  long commands = 0;
  for (const auto& [client, bytes] : requests) {
    long n = countCommands(bytes);
    ASSERT_GE(n, 0) << "client port " << client;
    commands += n;
  }
  long server = serverCommands(dir + "/commandstats.txt");
  EXPECT_GT(server, 0);
  // redis-benchmark ends a test once enough replies are in and closes
  // every connection; one that still has requests out and a reply unread
  // is reset, and the server drops those requests unread. So each client
  // may have sent a pipeline's worth more than the server ran.
  EXPECT_GE(commands, server);
  EXPECT_LE(commands, server + GetParam().unanswered);
  testutil::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Redis, RealCapture,
    ::testing::Values(
        Recording{"lo", "redis-benchmark -p $PORT -n 2000 -c 4 -q -t set,get,lpush,ping", 4 * 5},
        Recording{"lo", "redis-benchmark -p $PORT -n 4000 -c 8 -P 16 -q -t set,get", 8 * 16 * 2},
        Recording{"lo", "redis-benchmark -p $PORT -n 200 -c 2 -d 60000 -q -t set,get", 2 * 2},
        Recording{"any", "redis-benchmark -p $PORT -n 2000 -c 4 -q -t set,get,lpush,ping", 4 * 5},
        Recording{"any", "redis-benchmark -p $PORT -n 200 -c 2 -d 60000 -q -t set,get", 2 * 2}));

}  // namespace
}  // namespace twa::pcap
