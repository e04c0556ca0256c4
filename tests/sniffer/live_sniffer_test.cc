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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(*s)->GetPacketStats().has_value() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The sniffer's open and close events, in packet order, tell how far it
  // has got; up to 5 s for the next one.
  auto nextEvent = [&]() -> std::optional<ConnectionState> {
    bool timedOut = false;
    return events->RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), &timedOut);
  };
  // Until the filter was set the ring took every frame on lo; on a busy
  // machine it can be full, and new packets are dropped until the loop has
  // drained it. Empty connections go first until one is seen closing.
  auto emptyConnectionCloses = [&] {
    exchange(server, {});
    for (auto ev = nextEvent(); ev; ev = nextEvent()) {
      if (*ev == ConnCloseFin) return true;
    }
    return false;
  };
  bool live = false;
  for (int i = 0; i < 5 && !live; i++) live = emptyConnectionCloses();
  // Capture is live now: the next one is seen whole, and with it every
  // earlier packet has been handled.
  live = live && emptyConnectionCloses();
  const size_t warm = rec->ConnCount();

  exchange(other, {"*1\r\n$4\r\nPING\r\n"});  // not a binding: filtered out
  exchange(server, {"*1\r\n$4\r\nPING\r\n", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"});
  // Both requests arrive, then FIN closes the connection.
  const auto opened = nextEvent();
  const auto closed = nextEvent();
  auto stats = (*s)->GetPacketStats();
  StopAllSniffers();
  run.join();

  ASSERT_TRUE(stats.has_value());
  std::string seen = stats->String();
  for (const std::string& line : rec->Global()) seen += "\n" + line;
  ASSERT_TRUE(live) << "no live capture on lo:\n" << seen;
  EXPECT_EQ(opened, ConnOpenSyn);
  EXPECT_EQ(closed, ConnCloseFin);
  auto conns = rec->Conns();
  // The other port's connection was never seen.
  ASSERT_EQ(conns.size(), warm + 1) << seen;
  EXPECT_EQ(conns[warm].requestBytes, "*1\r\n$4\r\nPING\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
  EXPECT_EQ(conns[warm].responseBytes, "+OK\r\n+OK\r\n") << seen;
  EXPECT_GE(stats->Captured, 8u);  // handshake, 2 requests, 2 responses, close
  EXPECT_TRUE(stats->DecodeErr.empty());
  // Run has ended: no more statistics.
  EXPECT_FALSE((*s)->GetPacketStats().has_value());
}

}  // namespace
}  // namespace twa::sniffer
