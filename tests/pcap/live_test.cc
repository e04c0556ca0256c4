// Live capture on lo (needs root) and the BreakLoop/Close race.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pcap/handle.h"
#include "testutil/capture_writer.h"

namespace twa::pcap {
namespace {

using testutil::Bytes;
using testutil::EthernetFrame;
using testutil::IpPacket;
using testutil::Segment;

bool isRoot() { return geteuid() == 0; }

// The settings go in before Activate because libpcap refuses them afterwards. EXPECT records a
// failure without leaving the function, so the early null returns keep a broken handle from being
// used, and callers must check the pointer first.
std::shared_ptr<Pcap> openLo(int snaplen = 65535) {
  auto p = Pcap::Create("lo");
  EXPECT_TRUE(p.has_value());
  if (!p) return nullptr;
  EXPECT_FALSE((*p)->SetBufferSize(1 << 20));
  EXPECT_FALSE((*p)->SetSnaplen(snaplen));
  EXPECT_FALSE((*p)->SetTimeout(10));
  Error err = (*p)->Activate();
  EXPECT_FALSE(err) << err.Message();
  if (err) return nullptr;
  return *p;
}

// Sends whole Ethernet frames on lo through a packet socket.
class RawSender {
 public:
  RawSender() {
    // Protocol 0 keeps this packet socket from receiving anything, so it only sends.
    // if_nametoindex gives 0 for an unknown interface, which is why ok() wants an index above zero
    // as well as a valid descriptor.
    fd_ = socket(AF_PACKET, SOCK_RAW, 0);
    addr_.sll_family = AF_PACKET;
    addr_.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    addr_.sll_halen = 6;
  }
  ~RawSender() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0 && addr_.sll_ifindex > 0; }
  bool send(const Bytes& frame) {
    return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&addr_),
                  sizeof addr_) == static_cast<ssize_t>(frame.size());
  }

 private:
  int fd_ = -1;
  sockaddr_ll addr_{};
};

// Runs the loop on a thread until the callback has seen want frames (or the
// time runs out), then breaks it.
void captureUntil(Pcap& p, int want, std::atomic<int>& seen, const std::function<void()>& send) {
  // The callback ends the loop by returning true at the wanted count. It runs on the loop thread
  // while the caller polls seen, hence the atomic.
  std::thread loop(
      [&] { p.LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen >= want; }); });
  send();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This matters when fewer than want frames arrive: the callback then never returns true, and
  // join would wait for a loop still expecting packets.
  p.BreakLoop();
  loop.join();
}

TEST(Live, StatsCountFramesAndDecodeFailures) {
  if (!isRoot()) GTEST_SKIP() << "live capture needs root";
  RawSender tx;
  ASSERT_TRUE(tx.ok());
  auto p = openLo(/*snaplen=*/96);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Datalink(), 1);
  EXPECT_EQ(p->Snaplen, 96);
  EXPECT_EQ(p->Timeout, 10);
  // Only our crafted frames (their source MAC).
  auto n = p->Setfilter("ether src 02:00:00:00:00:01");
  ASSERT_TRUE(n.has_value()) << n.error().Message();

  std::atomic<int> seen{0};
  // Ten frames go out: two of 254 bytes (14 + 20 + 20 + 200) that are cut at 96, one of a non-IP
  // type, and seven small TCP frames for i = 3 to 9. Only those seven reach the callback, so seven
  // is the count to wait for; the other three show up in DecodeErr.
  captureUntil(*p, 7, seen, [&] {
    Segment big;
    big.payload = std::string(200, 'b');  // cut by the snapshot length
    for (int i = 0; i < 10; i++) {
      Segment s;
      s.sport = static_cast<uint16_t>(41000 + i);
      s.payload = "x";
      Bytes f = i < 2    ? EthernetFrame(IpPacket(big))
                : i == 2 ? EthernetFrame(Bytes(46, 0), {}, 0x88B5)
                         : EthernetFrame(IpPacket(s));
      ASSERT_TRUE(tx.send(f));
    }
  });
  EXPECT_EQ(seen.load(), 7);
  auto st = p->Getstats();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->Captured, 10u);
  EXPECT_EQ(st->DecodeErr, (std::map<std::string, uint32_t>{{"short", 2}, {"eth", 1}}));
  EXPECT_GE(st->Received, 10u);
  p->Close();
}

TEST(Live, TcpOverLoopback) {
  if (!isRoot()) GTEST_SKIP() << "live capture needs root";
  // A listening socket on a free port; the filter selects its traffic.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The address was bound with port 0, so the kernel chose a port. getsockname writes it back into
  // a, which then serves both the filter and connect.
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  listen(ls, 1);
  const int port = ntohs(a.sin_port);

  auto p = openLo();
  ASSERT_TRUE(p);
  auto n = p->Setfilter("tcp port " + std::to_string(port));
  ASSERT_TRUE(n.has_value());

  std::string got;
  bool sawSyn = false;
  std::thread loop([&] {
    // got and sawSyn need no lock: the loop thread alone writes them, and the test reads them
    // after join. A SYN without ACK is the client's opening packet.
    p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
      sawSyn |= pkt.Has(TCP_SYN) && !pkt.Has(TCP_ACK);
      // The filter passes both directions, so the destination port picks out the client's bytes.
      // The loop stops at 11 of them, 6 from the first write and 5 from the second.
      if (pkt.Dest == port) got.append(pkt.Payload.begin(), pkt.Payload.end());
      return got.size() >= 11;
    });
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // This returns before accept is called, because the kernel completes the handshake for a
  // listening socket.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = accept(ls, nullptr, nullptr);
  ASSERT_EQ(write(c, "hello ", 6), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(write(c, "world", 5), 5);
  loop.join();  // ends when the callback has both writes
  EXPECT_TRUE(sawSyn);
  EXPECT_EQ(got, "hello world");
  close(c);
  close(s);
  close(ls);
  p->Close();
}

TEST(Live, SettingErrorsCarryTheStatus) {
  if (!isRoot()) GTEST_SKIP() << "live capture needs root";
  auto p = Pcap::Create("no-such-dev0");
  ASSERT_TRUE(p.has_value());  // libpcap only looks at the device on activation
  Error err = (*p)->Activate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "No such device exists (errnum=-5)");  // PCAP_ERROR_NO_SUCH_DEVICE
  EXPECT_EQ((*p)->SetBufferSize(-1).Message(), "negative buffer size");

  auto lo = openLo();
  ASSERT_TRUE(lo);
  // Settings after activation are refused by libpcap (PCAP_ERROR_ACTIVATED).
  EXPECT_EQ(lo->SetSnaplen(100).Message(),
            "The setting can't be changed after the pcap_t is activated (errnum=-4)");
  // A refused setting must leave the field at the value openLo gave it.
  EXPECT_EQ(lo->Snaplen, 65535);
}

// Many BreakLoop calls from other threads while the loop ends and Close runs:
// none may reach a closed native handle (AddressSanitizer would see it).
void breakLoopRace(const std::function<std::shared_ptr<Pcap>()>& open, int rounds) {
  for (int r = 0; r < rounds; r++) {
    std::shared_ptr<Pcap> p = open();
    ASSERT_TRUE(p);
    std::atomic<bool> stop{false};
    // Counting the calls keeps a round going until the breakers have made 50 between them, so a
    // loop that ends quickly cannot finish the round before they have run.
    std::atomic<int> calls{0};
    std::vector<std::thread> breakers;
    for (int i = 0; i < 4; i++) {
      breakers.emplace_back([&] {
        while (!stop.load()) {
          p->BreakLoop();
          calls++;
        }
      });
    }
    // The callback never asks to stop, so a live loop ends only through BreakLoop or Close, while
    // a file loop can also reach the end of its file.
    std::thread loop([&] { p->LoopWithCallbackAllocless(0, [](TcpPacket&) { return false; }); });
    if (r % 2) {
      loop.join();
      p->Close();  // after the loop, breakers still running
    } else {
      p->Close();  // while the loop may still run: waits for it
      loop.join();
    }
    while (calls.load() < 50) std::this_thread::yield();
    stop = true;
    for (auto& t : breakers) t.join();
  }
}

TEST(BreakLoopRace, FileCaptures) {
  std::string dir = testutil::MakeTempDir("twa-race");
  testutil::CaptureWriter w(testutil::kLinkEthernet);
  for (int i = 0; i < 2000; i++) w.Add(EthernetFrame(IpPacket(Segment{})));
  ASSERT_TRUE(w.WriteFile(dir + "/r.pcap"));
  breakLoopRace(
      [&]() -> std::shared_ptr<Pcap> {
        auto p = Pcap::OpenOffline(dir + "/r.pcap");
        return p ? *p : nullptr;
      },
      100);
  testutil::RemoveTree(dir);
}

TEST(BreakLoopRace, LiveCaptures) {
  if (!isRoot()) GTEST_SKIP() << "live capture needs root";
  breakLoopRace([] { return openLo(); }, 30);
}

TEST(BreakLoopRace, CloseFromInsideTheCallback) {
  std::string dir = testutil::MakeTempDir("twa-race");
  testutil::CaptureWriter w(testutil::kLinkEthernet);
  for (int i = 0; i < 10; i++) w.Add(EthernetFrame(IpPacket(Segment{})));
  ASSERT_TRUE(w.WriteFile(dir + "/r.pcap"));
  auto p = Pcap::OpenOffline(dir + "/r.pcap");
  ASSERT_TRUE(p.has_value());
  int seen = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) {
    // Close runs on the loop's own thread here, so waiting for the loop, as a Close from another
    // thread does, would never return. The loop still ends after this callback although it returns
    // false, which leaves seen at 3 of 10 frames.
    if (++seen == 3) (*p)->Close();  // deferred to the loop's end
    return false;
  });
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE((*p)->Getstats().has_value());
  EXPECT_EQ((*p)->GetErr().Message(), "pcap handle is closed");
  testutil::RemoveTree(dir);
}

}  // namespace
}  // namespace twa::pcap
