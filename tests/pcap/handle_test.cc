/*
 * Runs a capture handle over small captures written to disk or fed through a stream, and checks
 * the rules that turn raw devices into the interface list. Most handle tests start from the same
 * ten-frame capture, so their expected numbers all derive from its make-up. The loop reads a
 * frame, counts it, decodes it into the handle's single record, and calls the callback only if
 * decoding succeeded. The tests cover each way a loop can end: end of input, a callback returning
 * true, an exception, a count, and a closed handle. The device tests need no handle; one of them
 * reads the real host's devices.
 */
#include "pcap/handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil/capture_writer.h"

namespace twa::pcap {
namespace {

using testutil::Bytes;
using testutil::CaptureWriter;
using testutil::EthernetFrame;
using testutil::IpPacket;
using testutil::Segment;

// Each test gets its own temporary directory, removed with everything in it afterwards, so the
// fixed default file name cannot clash between tests.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testutil::MakeTempDir("twa-pcap"); }
  void TearDown() override { testutil::RemoveTree(dir_); }

  // A failed write is reported with EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the path comes back either way.
  std::string write(const CaptureWriter& w, const std::string& name = "c.pcap") {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(w.WriteFile(path));
    return path;
  }

  // Ten Ethernet frames: 7 good requests/responses, 2 cut by the snapshot
  // length, 1 ARP.
  CaptureWriter mixedCapture() {
    CaptureWriter w(testutil::kLinkEthernet);
    for (int i = 0; i < 7; i++) {
      Segment s;
      s.sport = static_cast<uint16_t>(40000 + i);
      // Odd i go to port 6379 and even i to 6380, so the filter test can expect exactly three
      // matches (1, 3, 5) out of seven.
      s.dport = i % 2 ? 6379 : 6380;
      s.seq = static_cast<uint32_t>(100 + i);
      s.payload = "payload-" + std::to_string(i);
      w.Add(EthernetFrame(IpPacket(s)), 1700000000 + i, 0);
    }
    Segment long_;
    long_.payload = std::string(100, 'x');
    Bytes big = EthernetFrame(IpPacket(long_));
    // Sixty bytes cannot hold the 100-byte payload, while the recorded wire length stays that of
    // the full frame. That mismatch is what gets these two frames counted as kShort.
    Bytes cut(big.begin(), big.begin() + 60);
    w.AddRaw({1700000010, 0, cut, static_cast<uint32_t>(big.size())});
    w.AddRaw({1700000011, 0, cut, static_cast<uint32_t>(big.size())});
    // 0x0806 is the ARP EtherType. The zeroed body does not matter, because the frame is counted
    // as an Ethernet-level failure (kEth).
    w.Add(EthernetFrame(Bytes(28, 0), {}, 0x0806), 1700000012, 0);
    return w;
  }

  std::string dir_;
};

TEST_F(HandleTest, FileLoopDecodesAndCountsFailures) {
  auto p = Pcap::OpenOffline(write(mixedCapture()));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ((*p)->Datalink(), 1);
  std::vector<std::string> payloads;
  const TcpPacket* record = nullptr;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    // Always the handle's one record.
    if (record) {
      EXPECT_EQ(record, &pkt);
    }
    record = &pkt;
    // The bytes are copied out because the same record is used again for the next frame.
    payloads.emplace_back(reinterpret_cast<const char*>(pkt.Payload.data()), pkt.Payload.size());
    return false;
  });
  ASSERT_EQ(payloads.size(), 7u);
  EXPECT_EQ(payloads[6], "payload-6");
  EXPECT_EQ(record, &(*p)->Packet);
  // 7 decoded + 2 short + 1 ARP: the packet count includes frames that never reach the callback.
  EXPECT_EQ((*p)->PacketCount(), 10u);
  EXPECT_EQ((*p)->DecodeFailures(PktDecodeStatus::kShort), 2u);
  EXPECT_EQ((*p)->DecodeFailures(PktDecodeStatus::kEth), 1u);
  EXPECT_EQ((*p)->DecodeFailures(PktDecodeStatus::kOk), 0u);
  // libpcap keeps no statistics for capture files.
  EXPECT_FALSE((*p)->Getstats().has_value());
  (*p)->Close();
  (*p)->Close();  // a second Close is harmless
}

TEST_F(HandleTest, CallbackReturningTrueEndsTheLoop) {
  auto p = Pcap::OpenOffline(write(mixedCapture()));
  ASSERT_TRUE(p.has_value());
  int seen = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen == 3; });
  EXPECT_EQ(seen, 3);
  // The count stops at 3 as well, so nothing is read beyond the frame whose callback returned
  // true.
  EXPECT_EQ((*p)->PacketCount(), 3u);
}

TEST_F(HandleTest, CallbackExceptionEndsTheLoopAndPropagates) {
  auto p = Pcap::OpenOffline(write(mixedCapture()));
  ASSERT_TRUE(p.has_value());
  int seen = 0;
  EXPECT_THROW((*p)->LoopWithCallbackAllocless(0,
                                               [&](TcpPacket&) -> bool {
                                                 if (++seen == 2) throw std::runtime_error("boom");
                                                 return false;
                                               }),
               std::runtime_error);
  EXPECT_EQ(seen, 2);
  // The handle stays usable: a new loop continues after the frames already read.
  int more = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++more, false; });
  // Two of the seven good frames were used up before the throw, the second by the callback that
  // threw, which leaves 5. The three undecodable frames at the end add nothing.
  EXPECT_EQ(more, 5);
  (*p)->Close();
}

TEST_F(HandleTest, CountLimitsTheLoop) {
  auto p = Pcap::OpenOffline(write(mixedCapture()));
  ASSERT_TRUE(p.has_value());
  int seen = 0;
  (*p)->LoopWithCallbackAllocless(2, [&](TcpPacket&) { return ++seen, false; });
  // The first two frames both decode, so a limit of 2 gives exactly two callbacks.
  EXPECT_EQ(seen, 2);
}

TEST_F(HandleTest, FilterInstallsAndSelects) {
  auto p = Pcap::OpenOffline(write(mixedCapture()));
  ASSERT_TRUE(p.has_value());
  auto n = (*p)->Setfilter("tcp and dst port 6379");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_GT(*n, 0);
  EXPECT_EQ((*p)->Filters, std::vector<std::string>{"tcp and dst port 6379"});
  int seen = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    EXPECT_EQ(pkt.Dest, 6379);
    return ++seen, false;
  });
  EXPECT_EQ(seen, 3);  // i = 1, 3, 5

  // A rejected expression must give an error with a message and leave the list of filters as it
  // was.
  auto bad = (*p)->Setfilter("tcp and nonsense here");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message(), "");
  EXPECT_EQ((*p)->Filters.size(), 1u);  // only installed filters are recorded
}

TEST_F(HandleTest, OpenFromStream) {
  std::string path = write(mixedCapture());
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto p = Pcap::OpenOffline("", f);  // the handle owns f from here
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  int seen = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen, false; });
  EXPECT_EQ(seen, 7);
}

TEST_F(HandleTest, OpenFromPipe) {
  // As a capture helper's output: the stream arrives through a pipe, in pieces.
  Bytes all = mixedCapture().Serialize();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Writing happens on its own thread because OpenOffline and the loop block on the pipe until
  // data arrives.
  std::thread writer([&] {
    for (size_t at = 0; at < all.size(); at += 37) {
      // The last piece is whatever remains. No good frame fits in 37 bytes, since its Ethernet, IP
      // and TCP headers alone take at least 54, so each one has to be put together from several
      // writes.
      size_t n = std::min<size_t>(37, all.size() - at);
      ASSERT_EQ(::write(fds[1], all.data() + at, n), static_cast<ssize_t>(n));
    }
    // Closing the write end gives the reader its end of file; without it the loop would wait
    // forever for more frames.
    close(fds[1]);
  });
  FILE* f = fdopen(fds[0], "rb");
  ASSERT_NE(f, nullptr);
  auto p = Pcap::OpenOffline("", f);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::vector<uint32_t> seqs;
  (*p)->LoopWithCallbackAllocless(0,
                                  [&](TcpPacket& pkt) { return seqs.push_back(pkt.Seq), false; });
  writer.join();
  EXPECT_EQ(seqs, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105, 106}));
  EXPECT_EQ((*p)->PacketCount(), 10u);
}

TEST_F(HandleTest, OpenErrors) {
  // Three separate failures are covered: neither a name nor a stream, a file that does not exist,
  // and a file whose contents are not a capture.
  auto none = Pcap::OpenOffline("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "OpenOffline() requires a filename or a stream");

  auto missing = Pcap::OpenOffline(dir_ + "/missing.pcap");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("missing.pcap"), std::string::npos);

  std::string junk = dir_ + "/junk.pcap";
  FILE* f = std::fopen(junk.c_str(), "wb");
  std::fputs("not a capture file at all", f);
  std::fclose(f);
  EXPECT_FALSE(Pcap::OpenOffline(junk).has_value());
}

TEST_F(HandleTest, OperationsAfterCloseAreHarmless) {
  auto p = Pcap::OpenOffline(write(mixedCapture()));
  ASSERT_TRUE(p.has_value());
  (*p)->Close();
  (*p)->BreakLoop();
  EXPECT_FALSE((*p)->Setfilter("tcp").has_value());
  EXPECT_FALSE((*p)->Getstats().has_value());
  // The link type can still be read after Close, unlike the filter and statistics calls, which
  // report errors.
  EXPECT_EQ((*p)->Datalink(), 1);
  int seen = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen, false; });
  EXPECT_EQ(seen, 0);
}

TEST(Devices, CaptureDeviceRules) {
  auto ip = [](const char* t) { return *IP::Parse(t); };
  // The first flag in each entry marks the loopback device. B and lo both have no addresses, yet
  // only B is dropped; C has all three flags off and so ends up with Flags 0.
  std::vector<RawDevice> raw = {
      {"A", "first", false, true, true, {ip("10.0.0.5")}},
      {"B", "no address", false, true, true, {}},
      {"lo", "loopback", true, true, true, {}},
      {"C", "", false, false, false, {ip("192.168.7.1"), ip("fe80::1")}},
  };
  std::vector<Interface> got = captureDevicesFrom(raw);
  ASSERT_EQ(got.size(), 3u);
  // A and C keep their relative order, while lo moves from third place in the input to the end.
  EXPECT_EQ(got[0].Name, "A");
  // Raw devices carry no hardware address here, so ordinary devices get this fixed one and
  // loopback gets another.
  EXPECT_EQ(got[0].HardwareAddr, "ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(got[1].Name, "C");
  EXPECT_EQ(got[1].Flags, 0u);
  EXPECT_EQ(got[2].Name, "lo");
  EXPECT_EQ(got[2].Description, "loopback");
  EXPECT_EQ(got[2].HardwareAddr, "02:00:4c:4f:4f:50");
  EXPECT_EQ(got[2].Flags, FlagUp | FlagRunning | FlagLoopback);
  std::vector<std::string> addrs;
  for (const IP& a : got[2].Addresses) addrs.push_back(a.String());
  // Devices listed after the loopback device contribute too.
  EXPECT_EQ(addrs,
            (std::vector<std::string>{"10.0.0.5", "192.168.7.1", "fe80::1", "127.0.0.1", "::1"}));

  // Index 2 is lo. B is still dropped for having no address, so only A and C are left.
  raw.erase(raw.begin() + 2);
  got = captureDevicesFrom(raw);
  ASSERT_EQ(got.size(), 2u);  // no loopback entry without a loopback device
  EXPECT_EQ(got[1].Name, "C");
}

TEST(Devices, HostListHasLoopbackLast) {
  // This asks the machine running the test, so it checks only properties that do not depend on its
  // network cards; it does need a loopback device.
  auto all = FindAllDevs();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_FALSE(all->empty());
  const Interface& last = all->back();
  EXPECT_EQ(last.Name, "lo");
  EXPECT_TRUE(last.Flags & FlagLoopback);
  bool has127 = false;
  for (const IP& a : last.Addresses) has127 |= a.String() == "127.0.0.1";
  EXPECT_TRUE(has127);
  // On Linux libpcap also offers a pseudo-device called "any", which must not show up in the list.
  for (const Interface& i : *all) EXPECT_NE(i.Name, "any");

  auto lo = FindOneDev("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->Name, "lo");
  auto none = FindOneDev("no-such-device0");
  ASSERT_FALSE(none.has_value());
  // An unknown name is reported as an error with the text "EOF", not as an empty interface.
  EXPECT_EQ(none.error().Message(), "EOF");
}

TEST(Devices, AddAddrAndFlags) {
  Interface i;
  i.AddAddr("10.0.0.1");
  i.AddAddr("not an address");
  i.AddAddr("10.0.0.1");
  i.AddAddr("::ffff:10.0.0.1");  // same text once parsed
  i.AddAddr("2001:db8::1");
  // Five calls leave two entries: the unparsable text is ignored, and the repeated and IPv4-mapped
  // forms both count as duplicates of 10.0.0.1.
  ASSERT_EQ(i.Addresses.size(), 2u);
  EXPECT_EQ(i.Addresses[1].String(), "2001:db8::1");
  EXPECT_EQ(FlagsString(0), "0");
  // Names come out in the order up, loopback, running, whatever the order of the operands; no
  // flags at all gives "0".
  EXPECT_EQ(FlagsString(FlagUp | FlagLoopback | FlagRunning), "up|loopback|running");
}

}  // namespace
}  // namespace twa::pcap
