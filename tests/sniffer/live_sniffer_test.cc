// Live capture on lo through NewTcpConnectionSniffer with the composed
// filter: a monitored server's exchange reaches its handler, traffic of an
// unmonitored port does not. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "recording_handler.h"
#include "sniffer/filter.h"

namespace twa::sniffer {
namespace {

using testing::Recorder;
using testing::RecordingHandler;

// A listening socket on 127.0.0.1 at a free port.
struct Listener {
  int fd = -1;
  int port = 0;
  sockaddr_in addr{};
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t l = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    port = ntohs(addr.sin_port);
    listen(fd, 4);
  }
  ~Listener() { close(fd); }
};

// One client connection: sends each request and waits for the server's
// answer to it.
void exchange(Listener& l, const std::vector<std::string>& requests) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr), 0);
  int s = accept(l.fd, nullptr, nullptr);
  char buf[256];
  for (const std::string& r : requests) {
    ASSERT_EQ(write(c, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    ASSERT_GT(read(s, buf, sizeof buf), 0);
    ASSERT_EQ(write(s, "+OK\r\n", 5), 5);
    ASSERT_EQ(read(c, buf, sizeof buf), 5);
  }
  close(c);
  close(s);
}

TEST(LiveSniffer, MonitoredExchangeReachesTheHandler) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  Listener server, other;
  Netdevice lo = DenormalizeBindings("127.0.0.1:" + std::to_string(server.port), false, true, "lo");
  ASSERT_FALSE(lo.Err);
  ASSERT_EQ(lo.Binds.size(), 1u);

  auto rec = std::make_shared<Recorder>();
  CaptureSettings st;
  st.bufferSize = 1 << 20;
  st.snapLen = 65535;
  st.timeoutMs = 10;
  st.handlerFactory = RecordingHandler::Factory(rec);
  st.latency = std::make_shared<Chan<Duration>>(16);
  auto s = NewTcpConnectionSniffer(lo, st);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto events = std::make_shared<Chan<ConnectionState>>(64);
  (*s)->ConnectionEvent = events;
  std::thread run([&] { (*s)->Run(100); });

  // Wait until the sniffer is registered and capturing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(*s)->GetPacketStats().has_value() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  exchange(other, {"*1\r\n$4\r\nPING\r\n"});  // not a binding: filtered out
  exchange(server, {"*1\r\n$4\r\nPING\r\n", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"});

  // Both requests arrive, then FIN closes the connection.
  auto closed = [&] {
    auto calls = rec->Calls(0);
    return !calls.empty() && calls.back() == "OnClear";
  };
  while (!closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto stats = (*s)->GetPacketStats();
  StopAllSniffers();
  run.join();

  auto conns = rec->Conns();
  ASSERT_EQ(conns.size(), 1u);  // the other port's connection was never seen
  EXPECT_EQ(conns[0].requestBytes, "*1\r\n$4\r\nPING\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
  EXPECT_EQ(conns[0].responseBytes, "+OK\r\n+OK\r\n");
  ASSERT_TRUE(stats.has_value());
  EXPECT_GE(stats->Captured, 8u);  // handshake, 2 requests, 2 responses, close
  EXPECT_TRUE(stats->DecodeErr.empty());

  std::optional<ConnectionState> ev;
  ASSERT_EQ(events->TryRecv(&ev), Chan<ConnectionState>::TryResult::kItem);
  EXPECT_EQ(*ev, ConnOpenSyn);
  ASSERT_EQ(events->TryRecv(&ev), Chan<ConnectionState>::TryResult::kItem);
  EXPECT_EQ(*ev, ConnCloseFin);
  // Run has ended: no more statistics.
  EXPECT_FALSE((*s)->GetPacketStats().has_value());
}

}  // namespace
}  // namespace twa::sniffer
