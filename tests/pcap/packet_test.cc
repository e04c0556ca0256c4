#include "pcap/packet.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "testutil/capture_writer.h"

namespace twa::pcap {
namespace {

using testutil::Bytes;
using testutil::CookedFrame;
using testutil::EthernetFrame;
using testutil::IpPacket;
using testutil::NullFrame;
using testutil::Segment;
using testutil::Vlan;

struct Decoded {
  PktDecodeStatus code;
  TcpPacket pkt;
};

// Decodes a copy of frame placed in a buffer of exactly caplen bytes, so that
// AddressSanitizer catches any read past the captured length.
Decoded decode(const Bytes& frame, int linkType, std::optional<uint32_t> caplen = {},
               std::optional<uint32_t> wirelen = {}) {
  uint32_t c = caplen.value_or(static_cast<uint32_t>(frame.size()));
  auto buf = std::make_unique<uint8_t[]>(c ? c : 1);
  std::copy_n(frame.begin(), std::min<size_t>(c, frame.size()), buf.get());
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 250000;
  h.caplen = c;
  h.len = wirelen.value_or(c);
  Decoded d{PktDecodeStatus::kUnknown, {}};
  d.code = NewPacketAllocless(&h, buf.get(), linkType, &d.pkt);
  if (d.code == PktDecodeStatus::kOk) {
    // Keep the payload valid beyond this function.
    d.pkt = d.pkt.Clone();
  }
  return d;
}

std::string payloadOf(const TcpPacket& p) {
  return std::string(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size());
}

Segment v4seg(std::string payload = "*1\r\n$4\r\nPING\r\n") {
  Segment s;
  s.src = "192.168.1.10";
  s.dst = "10.0.0.5";
  s.sport = 50000;
  s.dport = 6379;
  s.seq = 0x01020304;
  s.ack = 0xA0B0C0D0;
  s.flags = testutil::kAckPsh;
  s.payload = std::move(payload);
  return s;
}

Segment v6seg(std::string payload = "+PONG\r\n") {
  Segment s;
  s.src = "::1";
  s.dst = "2001:db8::5";
  s.sport = 6379;
  s.dport = 40000;
  s.seq = 7;
  s.ack = 9;
  s.flags = testutil::kAck;
  s.payload = std::move(payload);
  return s;
}

TEST(Decode, EthernetIPv4Fields) {
  Decoded d = decode(EthernetFrame(IpPacket(v4seg())), kDltEthernet);
  ASSERT_EQ(d.code, PktDecodeStatus::kOk);
  const TcpPacket& p = d.pkt;
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr0, 192u | 168u << 8 | 1u << 16 | 10u << 24);
  EXPECT_EQ(p.DstAddr0, 10u | 0u << 8 | 0u << 16 | 5u << 24);
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.Source, 50000);
  EXPECT_EQ(p.Dest, 6379);
  EXPECT_EQ(p.Seq, 0x01020304u);
  EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
  EXPECT_EQ(p.Flags, TCP_ACK | TCP_PSH);
  EXPECT_EQ(p.HeaderLen, 40);
  EXPECT_EQ(payloadOf(p), "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(p.Timestamp.time_since_epoch(), std::chrono::seconds(1700000000) +
                                                std::chrono::milliseconds(250));
  EXPECT_EQ(p.GetSrc(), "192.168.1.10:50000");
  EXPECT_EQ(p.GetDst(), "10.0.0.5:6379");
}

TEST(Decode, IPv6Fields) {
  Decoded d = decode(EthernetFrame(IpPacket(v6seg())), kDltEthernet);
  ASSERT_EQ(d.code, PktDecodeStatus::kOk);
  EXPECT_FALSE(d.pkt.IsIPv4);
  EXPECT_EQ(d.pkt.SrcAddr0, 0u);
  EXPECT_EQ(d.pkt.SrcAddr3, 1u << 24);  // ::1, last wire byte in the high bits
  EXPECT_EQ(d.pkt.DstAddr0, 0x20u | 0x01u << 8 | 0x0Du << 16 | 0xB8u << 24);
  EXPECT_EQ(d.pkt.HeaderLen, 60);
  EXPECT_EQ(payloadOf(d.pkt), "+PONG\r\n");
  EXPECT_EQ(d.pkt.GetSrc(), "[::1]:6379");
  EXPECT_EQ(d.pkt.GetDst(), "[2001:db8::5]:40000");
}

}  // namespace
}  // namespace twa::pcap
