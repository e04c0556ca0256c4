/*
 * Builds link-layer frames with the testutil helpers, runs them through NewPacketAllocless and
 * checks the status, the packet fields and the payload. Tests that need only a result go through
 * decode(), which copies the frame into an exact-size buffer and returns a packet that owns its
 * payload; tests about views and ownership call the decoder directly on their own buffer. The
 * segments from v4seg and v6seg are the common starting point, and each case spoils one field or
 * length of them. The remaining tests cover the text forms of endpoints, statistics and status
 * codes.
 */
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

// pkt means something only when code is kOk, so callers look at code first.
struct Decoded {
  PktDecodeStatus code;
  TcpPacket pkt;
};

// Decodes a copy of frame placed in a buffer of exactly caplen bytes, so that
// AddressSanitizer catches any read past the captured length.
Decoded decode(const Bytes& frame, int linkType, std::optional<uint32_t> caplen = {},
               std::optional<uint32_t> wirelen = {}) {
  // Without arguments the frame counts as captured whole and the wire length equals the captured
  // length, so the decoder's length check passes and later checks decide. A caplen beyond the
  // frame would leave zero bytes at the end, because make_unique clears the array.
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

// The default payload is 14 bytes, which makes the datagram 54 bytes and its Ethernet frame 68.
// The bytes of seq and ack all differ, so a swapped byte order cannot go unnoticed.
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

// The source port here is 6379 where v4seg has 50000; ResultCodes relies on that difference to
// tell which segment was decoded.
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

// The two Linux cooked formats decode by the same rules; only the header differs.
struct Cooked {
  std::string name;
  int linkType;
  // Besides locating the datagram, this is the exact surplus of captured over wire length that the
  // decoder accepts for the format.
  size_t header;
  // Default arguments are not available through a function pointer, so calls pass all three. A
  // final 0 leaves the type to the builder: the same call gives a good frame for IPv4 and for
  // IPv6.
  Bytes (*frame)(const Bytes&, const std::vector<Vlan>&, uint16_t);
};
std::vector<Cooked> cookedKinds() {
  return {{"cooked", kDltLinuxSll, 16, &CookedFrame},
          {"cooked2", kDltLinuxSll2, 20, &testutil::CookedFrame2}};
}

TEST(Decode, EthernetIPv4Fields) {
  Decoded d = decode(EthernetFrame(IpPacket(v4seg())), kDltEthernet);
  ASSERT_EQ(d.code, PktDecodeStatus::kOk);
  const TcpPacket& p = d.pkt;
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr0, 192u | 168u << 8 | 1u << 16 | 10u << 24);
  EXPECT_EQ(p.DstAddr0, 10u | 0u << 8 | 0u << 16 | 5u << 24);
  // ORing the six words checks at once that an IPv4 packet leaves nothing in the part used by
  // IPv6.
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.Source, 50000);
  EXPECT_EQ(p.Dest, 6379);
  EXPECT_EQ(p.Seq, 0x01020304u);
  EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
  EXPECT_EQ(p.Flags, TCP_ACK | TCP_PSH);
  // The 20-byte IP header plus the 20-byte TCP header; the link header is not counted. With IPv6
  // the same sum is 40 + 20 = 60.
  EXPECT_EQ(p.HeaderLen, 40);
  EXPECT_EQ(payloadOf(p), "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(p.Timestamp.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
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

// The filler is not zero and appears in none of the expected payloads, so a trailer taken for
// payload makes the comparison fail.
Bytes withTrailer(Bytes b, size_t n) {
  b.insert(b.end(), n, 0xEE);
  return b;
}

// The cases fill this by position, so the order of the fields matters. Empty caplen and wirelen
// take the defaults of decode(). An empty payload option means no payload check, whereas ""
// demands an empty payload. ipv4 also selects the source port that is expected.
struct Case {
  std::string name;
  Bytes frame;
  int linkType;
  std::optional<uint32_t> caplen;
  std::optional<uint32_t> wirelen;
  PktDecodeStatus want;
  std::optional<std::string> payload;  // checked when the code is ok
  bool ipv4 = true;
};

std::vector<Case> decodeCases() {
  using S = PktDecodeStatus;
  const Bytes ip4 = IpPacket(v4seg());
  const Bytes ip6 = IpPacket(v6seg());
  const std::string ping = "*1\r\n$4\r\nPING\r\n";
  std::vector<Case> cs;
  auto add = [&](Case c) { cs.push_back(std::move(c)); };

  // Length check.
  add({"ethernet padding after the datagram",
       withTrailer(EthernetFrame(IpPacket(v4seg("ab"))), 12),
       kDltEthernet,
       {},
       {},
       S::kOk,
       "ab"});
  {
    // The frame has 68 bytes. Captured 60 of 68 is short, and captured 68 of 67 is long, so on
    // Ethernet a surplus of a single byte is already refused.
    Bytes f = EthernetFrame(ip4);
    add({"cut by the snapshot length",
         f,
         kDltEthernet,
         uint32_t(f.size() - 8),
         uint32_t(f.size()),
         S::kShort,
         {}});
    add({"captured more than the wire", f, kDltEthernet, {}, uint32_t(f.size() - 1), S::kLong, {}});
  }
  for (const Cooked& k : cookedKinds()) {
    // A cooked header may be missing from the wire length. For the 16-byte header the frame has 70
    // bytes: a wire length of 54 is accepted, but 55 leaves a surplus of 15 and is refused. The
    // 20-byte header works alike with 74, 54 and 55.
    Bytes f = k.frame(ip4, {}, 0);
    add({k.name + ": captured " + std::to_string(k.header) + " more than wire",
         f,
         k.linkType,
         {},
         uint32_t(f.size() - k.header),
         S::kOk,
         ping});
    add({k.name + ": captured " + std::to_string(k.header - 1) + " more than wire",
         f,
         k.linkType,
         {},
         uint32_t(f.size() - k.header + 1),
         S::kLong,
         {}});
  }
  {
    // The allowance of 16 belongs to the cooked format; on Ethernet the same surplus must stay an
    // error.
    add({"ethernet: 16 more is not accepted",
         EthernetFrame(ip4),
         kDltEthernet,
         {},
         uint32_t(EthernetFrame(ip4).size() - 16),
         S::kLong,
         {}});
  }
  {
    // The frame is 4 + 40 + 3 = 47 bytes, filled with zeros to 100 to get round numbers: 2 * 100 -
    // 4 = 196 is accepted as a wire length although it exceeds the capture, and 197 is not. The IP
    // total length still trims the payload to "xyz".
    Bytes f = withTrailer(NullFrame(IpPacket(v4seg("xyz"))), 0);
    f.resize(100, 0);
    add({"null: wire = 2*captured - 4", f, kDltNull, 100u, 196u, S::kOk, "xyz"});
    add({"null: wire = 2*captured - 3", f, kDltNull, 100u, 197u, S::kShort, {}});
  }

  // Link layers.
  add({"null IPv4", NullFrame(ip4), kDltNull, {}, {}, S::kOk, ping});
  // The number of the IPv6 address family differs between BSD systems, so a capture may carry any
  // of these.
  for (uint32_t fam : {24u, 28u, 30u}) {
    add({"null IPv6 family", NullFrame(ip6, fam), kDltNull, {}, {}, S::kOk, "+PONG\r\n", false});
  }
  add({"null unknown family", NullFrame(ip4, 7), kDltNull, {}, {}, S::kBsd, {}});
  // This is family 2 with its bytes reversed; the decoder does not swap it back.
  add({"null family in network order", NullFrame(ip4, 0x02000000), kDltNull, {}, {}, S::kBsd, {}});
  add({"null shorter than the family", Bytes{2, 0}, kDltNull, {}, {}, S::kBsd, {}});
  add({"ethernet IPv6", EthernetFrame(ip6), kDltEthernet, {}, {}, S::kOk, "+PONG\r\n", false});
  add({"ethernet ARP", EthernetFrame(Bytes(28, 0), {}, 0x0806), kDltEthernet, {}, {}, S::kEth, {}});
  {
    // Type 0 puts an IPv4 header 2 bytes after the type field.
    Bytes f = EthernetFrame(ip4);
    // Bytes 12 and 13 are the type field. The two bytes inserted at 14 move the IPv4 header to
    // offset 16, and being nonzero they would spoil decoding if read as its start.
    f[12] = f[13] = 0;
    f.insert(f.begin() + 14, {0xAA, 0xBB});
    add({"ethernet type 0", f, kDltEthernet, {}, {}, S::kOk, ping});
  }
  add({"two 802.1Q tags",
       EthernetFrame(ip4, {{0x8100, 10}, {0x8100, 20}}),
       kDltEthernet,
       {},
       {},
       S::kOk,
       ping});
  add({"802.1ad then 802.1Q",
       EthernetFrame(ip4, {{0x88A8, 10}, {0x8100, 20}}),
       kDltEthernet,
       {},
       {},
       S::kOk,
       ping});
  add({"0x9100 then 802.1Q, IPv6",
       EthernetFrame(ip6, {{0x9100, 1}, {0x8100, 2}}),
       kDltEthernet,
       {},
       {},
       S::kOk,
       "+PONG\r\n",
       false});
  // Five tags take 20 bytes and put the IP header at offset 34, so the walk over tags must not
  // stop at a depth of one or two.
  add({"five stacked tags",
       EthernetFrame(ip4, std::vector<Vlan>(5, Vlan{0x8100, 7})),
       kDltEthernet,
       {},
       {},
       S::kOk,
       ping});
  // The type after the last tag decides, so a tagged non-IP frame gets the same code as an
  // untagged one.
  add({"tag then ARP",
       EthernetFrame(Bytes(28, 0), {{0x8100, 5}}, 0x0806),
       kDltEthernet,
       {},
       {},
       S::kEth,
       {}});
  for (const Cooked& k : cookedKinds()) {
    add({k.name + " IPv4", k.frame(ip4, {}, 0), k.linkType, {}, {}, S::kOk, ping});
    add({k.name + " IPv6", k.frame(ip6, {}, 0), k.linkType, {}, {}, S::kOk, "+PONG\r\n", false});
    add({k.name + " 802.1Q", k.frame(ip4, {{0x8100, 3}}, 0), k.linkType, {}, {}, S::kOk, ping});
    add({k.name + " two tags",
         k.frame(ip6, {{0x88A8, 3}, {0x8100, 4}}, 0),
         k.linkType,
         {},
         {},
         S::kOk,
         "+PONG\r\n",
         false});
    // An unknown type in the cooked header is not final: the decoder skips two bytes and tries the
    // type that follows. With the 16-byte header that type is at offset 18 and the datagram starts
    // at 20.
    add({k.name + " unknown type then IPv6",
         k.frame(ip6, {{0x1234, 0}}, 0),
         k.linkType,
         {},
         {},
         S::kOk,
         "+PONG\r\n",
         false});
    // Here the place of a following type holds bytes 2 and 3 of the IPv4 header, the total length
    // 54 (0x0036), which is no known type either.
    add({k.name + " unknown type", k.frame(ip4, {}, 0x0806), k.linkType, {}, {}, S::kSll, {}});
    add({k.name + " unknown type, unknown next",
         k.frame(ip4, {{0x1234, 0}}, 0x0806),
         k.linkType,
         {},
         {},
         S::kSll,
         {}});
    // One byte less than the header, 15 or 19 bytes, so the header cannot be read whole.
    add({k.name + " header cut", Bytes(k.header - 1, 0), k.linkType, {}, {}, S::kSll, {}});
    Bytes f = k.frame(ip4, {{0x1234, 0}}, 0);
    f.resize(k.header + 2);  // unknown type, the following type not captured
    add({k.name + " unknown type at the end", f, k.linkType, {}, {}, S::kSll, {}});
  }
  // Raw IP under every number it goes by: the datagram alone.
  for (int dlt : {kDltRaw, kDltRawBsd, kLinktypeRaw}) {
    add({"raw IPv4, link type " + std::to_string(dlt), ip4, dlt, {}, {}, S::kOk, ping});
    add({"raw IPv6, link type " + std::to_string(dlt), ip6, dlt, {}, {}, S::kOk, "+PONG\r\n",
         false});
  }
  {
    // Raw IP has no type field, so the version in the datagram itself must choose the decoder. A
    // version that is neither 4 nor 6 is reported under the IPv4 code.
    Segment s = v4seg();
    s.ipVersion = 5;
    add({"raw IP version 5", IpPacket(s), kDltRaw, {}, {}, S::kInvIP4, {}});
  }
  add({"raw IP, nothing captured", Bytes{}, kDltRaw, {}, {}, S::kInv4, {}});
  add({"link type 108", ip4, 108, {}, {}, S::kUnkDlt, {}});
  add({"negative link type", ip4, -1, {}, {}, S::kUnkDlt, {}});

  // IPv4 and TCP headers.
  {
    Segment s = v4seg();
    // Four words are 16 bytes, below the 20-byte minimum of an IPv4 header.
    s.ipHeaderWords = 4;
    add({"IHL 4", EthernetFrame(IpPacket(s)), kDltEthernet, {}, {}, S::kInvIP4, {}});
  }
  {
    Segment s = v4seg();
    s.ipVersion = 5;
    add({"IPv4 version 5", EthernetFrame(IpPacket(s)), kDltEthernet, {}, {}, S::kInvIP4, {}});
  }
  {
    Segment s = v4seg();
    // A protocol other than TCP shares its code with a bad version or header length.
    s.protocol = 17;
    add({"UDP", EthernetFrame(IpPacket(s)), kDltEthernet, {}, {}, S::kInvIP4, {}});
  }
  {
    Segment s = v4seg();
    s.tcpHeaderWords = 4;
    add({"TCP data offset 4 (IPv4)",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInvTcp4,
         {}});
  }
  {
    Segment s = v4seg();
    s.ipTotalLength = 0;  // segmentation offload on the sending host
    add({"total length 0", EthernetFrame(IpPacket(s)), kDltEthernet, {}, {}, S::kInv4, {}});
  }
  {
    Segment s = v4seg();
    // One byte less than the 20 + 20 bytes of headers, the largest value that must fail.
    s.ipTotalLength = 39;
    add({"total length below headers",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInv4,
         {}});
  }
  {
    Segment s = v4seg("abcdef");
    // Room for three payload bytes. "def" is captured as well but lies outside the datagram, so it
    // is dropped like Ethernet padding.
    s.ipTotalLength = 40 + 3;
    add({"total length cuts the payload",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kOk,
         "abc"});
  }
  {
    Segment s = v4seg();
    // Eight bytes of options make the TCP header 28 bytes long, so the payload starts at byte 48
    // of the datagram and is found only through the data offset.
    s.tcpOptions = std::string("\x02\x04\x05\xb4\x01\x03\x03\x07", 8);
    Case c{"TCP options", EthernetFrame(IpPacket(s)), kDltEthernet, {}, {}, S::kOk, ping};
    add(c);
  }
  {
    Segment s = v4seg("");
    s.flags = testutil::kAck;
    add({"pure ACK", EthernetFrame(IpPacket(s)), kDltEthernet, {}, {}, S::kOk, ""});
  }

  // IPv6.
  {
    Segment s = v6seg();
    // The explicit length is needed because the text contains zero bytes. The extension header
    // names TCP as the next one, yet the packet is refused: the decoder wants TCP directly after
    // the fixed IPv6 header.
    s.ip6ExtHeaders = std::string("\x06\x00\x01\x04\x00\x00\x00\x00", 8);  // hop-by-hop
    add({"IPv6 hop-by-hop",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInvIP6,
         {},
         false});
  }
  {
    Segment s = v6seg();
    s.ipVersion = 4;
    // Passing 0x86DD fixes the type, so the version 4 datagram reaches the IPv6 checks and fails
    // on its version.
    add({"IPv6 ethertype, version 4",
         EthernetFrame(IpPacket(s), {}, 0x86DD),
         kDltEthernet,
         {},
         {},
         S::kInvIP6,
         {},
         false});
  }
  {
    Segment s = v6seg();
    s.tcpHeaderWords = 4;
    add({"TCP data offset 4 (IPv6)",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInvTcp6,
         {},
         false});
  }
  {
    Segment s = v6seg();
    // The IPv6 length field leaves out the 40-byte IPv6 header, so the limit here is the 20 bytes
    // of the TCP header, and 19 is just below it.
    s.ip6PayloadLength = 19;
    add({"IPv6 payload length below TCP header",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInv6,
         {},
         false});
  }
  {
    Segment s = v6seg("hello");
    // Two payload bytes remain, so both "llo" and the four trailer bytes must be left out.
    s.ip6PayloadLength = 20 + 2;
    add({"IPv6 payload length cuts the payload",
         withTrailer(EthernetFrame(IpPacket(s)), 4),
         kDltEthernet,
         {},
         {},
         S::kOk,
         "he",
         false});
  }

  // Headers and lengths that claim more than was captured.
  {
    Segment s = v4seg("abc");
    // The datagram claims 1500 bytes and has 43. Captured and wire length agree, so the first
    // length check passes and the IP check has to catch it.
    s.ipTotalLength = 1500;
    add({"IPv4 total length past the capture",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInv4,
         {}});
  }
  {
    Segment s = v6seg("abc");
    s.ip6PayloadLength = 1500;
    add({"IPv6 payload length past the capture",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInv6,
         {},
         false});
  }
  {
    Segment s = v4seg("");
    s.tcpHeaderWords = 15;  // 60-byte TCP header claimed, 20 present
    // 80 is 20 + 60, in agreement with the claimed TCP header, so only a comparison with the
    // captured bytes can reveal the error.
    s.ipTotalLength = 80;
    add({"TCP header past the capture",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInv4,
         {}});
  }
  {
    Segment s = v4seg("");
    s.ipHeaderWords = 15;  // 60-byte IP header claimed
    add({"IP header length past the capture",
         EthernetFrame(IpPacket(s)),
         kDltEthernet,
         {},
         {},
         S::kInv4,
         {}});
  }
  {
    Bytes f = EthernetFrame(ip4);
    // Ten of the 20 IPv4 header bytes remain; the IPv6 frame below keeps its 40-byte IP header and
    // ten bytes of TCP.
    f.resize(14 + 10);
    add({"IPv4 header cut", f, kDltEthernet, {}, {}, S::kInv4, {}});
    Bytes g = EthernetFrame(ip6);
    g.resize(14 + 50);
    add({"IPv6 TCP header cut", g, kDltEthernet, {}, {}, S::kInv6, {}, false});
  }
  add({"ethernet header cut", Bytes(13, 0), kDltEthernet, {}, {}, S::kEth, {}});
  {
    Bytes f = EthernetFrame(ip4, {{0x8100, 1}, {0x8100, 2}});
    // Bytes 16 and 17 announce a second tag, whose following type would be at 20 and 21, past the
    // 18 bytes left.
    f.resize(12 + 4 + 2);  // the walk runs off after the first tag
    add({"tag walk runs off the end", f, kDltEthernet, {}, {}, S::kEth, {}});
  }
  add({"empty frame", Bytes{}, kDltEthernet, {}, {}, S::kEth, {}});
  return cs;
}

TEST(Decode, ResultCodes) {
  for (const Case& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.frame, c.linkType, c.caplen, c.wirelen);
    // Comparing the names rather than the values makes a failure readable.
    EXPECT_EQ(String(d.code), String(c.want));
    if (d.code == PktDecodeStatus::kOk && c.payload) {
      EXPECT_EQ(payloadOf(d.pkt), *c.payload);
      EXPECT_EQ(d.pkt.IsIPv4, c.ipv4);
      EXPECT_EQ(d.pkt.Source, c.ipv4 ? 50000 : 6379);
    }
  }
}

// Every prefix of a good frame, claimed whole (captured = wire), is rejected
// without reading past it (AddressSanitizer watches the exact-size buffer).
TEST(Decode, EveryTruncationIsRejected) {
  struct Full {
    const char* name;
    Bytes frame;
    int linkType;
  };
  // The options and tags put more header boundaries into the frames, and so more places where a
  // cut can fall.
  Segment opt = v4seg("payload");
  opt.tcpOptions = "\x01\x01\x01\x01";
  const Full fulls[] = {
      {"ethernet v4", EthernetFrame(IpPacket(opt), {{0x8100, 1}}), kDltEthernet},
      {"ethernet v6", EthernetFrame(IpPacket(v6seg()), {{0x88A8, 1}, {0x8100, 2}}), kDltEthernet},
      {"cooked v6", CookedFrame(IpPacket(v6seg()), {{0x8100, 1}}), kDltLinuxSll},
      {"cooked2 v4", testutil::CookedFrame2(IpPacket(opt), {{0x8100, 1}}), kDltLinuxSll2},
      {"null v4", NullFrame(IpPacket(v4seg())), kDltNull},
  };
  for (const Full& f : fulls) {
    SCOPED_TRACE(f.name);
    // The whole frame has to decode first, otherwise the rejection of its prefixes would prove
    // nothing.
    ASSERT_EQ(decode(f.frame, f.linkType).code, PktDecodeStatus::kOk);
    // The longest prefix lacks just the last payload byte. It passes the check of captured against
    // wire length, so the length in the IP header must give it away.
    for (size_t n = 0; n < f.frame.size(); n++) {
      Bytes cut(f.frame.begin(), f.frame.begin() + static_cast<std::ptrdiff_t>(n));
      Decoded d = decode(cut, f.linkType);
      EXPECT_NE(d.code, PktDecodeStatus::kOk) << "prefix of " << n << " bytes";
    }
  }
}

TEST(Decode, FlagBits) {
  struct {
    uint16_t flags;
    uint16_t want;
  } cases[] = {
      {testutil::kSyn, TCP_SYN},
      {testutil::kSyn | testutil::kAck, TCP_SYN | TCP_ACK},
      {testutil::kFin | testutil::kAck, TCP_FIN | TCP_ACK},
      {testutil::kRst, TCP_RST},
      {0x1FF, 0x1FF},  // all nine, NS included
      {0x100, TCP_NS},
      {0x0C0, TCP_ECE | TCP_CWR},
  };
  for (auto c : cases) {
    Segment s = v4seg("");
    s.flags = c.flags;
    Decoded d = decode(EthernetFrame(IpPacket(s)), kDltEthernet);
    ASSERT_EQ(d.code, PktDecodeStatus::kOk);
    EXPECT_EQ(d.pkt.Flags, c.want) << std::hex << c.flags;
  }
}

TEST(Decode, DecoderLeavesIsRequestAndSavedAlone) {
  TcpPacket p;
  // Set before decoding to show that the decoder fills the packet in place and does not reset the
  // whole of it.
  p.IsRequest = true;
  Bytes f = EthernetFrame(IpPacket(v4seg()));
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<uint32_t>(f.size());
  h.ts.tv_sec = 10;
  h.ts.tv_usec = 1999999;  // not normalised in the file: 11.999999 s
  ASSERT_EQ(NewPacketAllocless(&h, f.data(), kDltEthernet, &p), PktDecodeStatus::kOk);
  EXPECT_TRUE(p.IsRequest);
  EXPECT_FALSE(p.Saved);
  EXPECT_EQ(p.Payload.data(), f.data() + 14 + 40);  // a view, not a copy
  EXPECT_EQ(p.Timestamp.time_since_epoch(), std::chrono::nanoseconds(11'999'999'000));
}

TEST(Packet, CloneOwnsItsPayload) {
  Bytes f = EthernetFrame(IpPacket(v4seg("hello")));
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<uint32_t>(f.size());
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(&h, f.data(), kDltEthernet, &p), PktDecodeStatus::kOk);
  TcpPacket c = p.Clone();
  EXPECT_TRUE(c.Saved);
  EXPECT_NE(c.Payload.data(), p.Payload.data());
  EXPECT_EQ(c.Seq, p.Seq);
  EXPECT_EQ(c.GetSrc(), p.GetSrc());
  std::fill(f.begin(), f.end(), 0);  // the capture buffer is reused
  EXPECT_EQ(payloadOf(c), "hello");

  // A clone of a saved packet shares the bytes.
  TcpPacket cc = c.Clone();
  EXPECT_TRUE(cc.Saved);
  EXPECT_EQ(cc.Payload.data(), c.Payload.data());
  // Assigning over c drops its hold on the bytes; cc still reads them, so each clone keeps them
  // alive by itself.
  c = TcpPacket{};  // the first owner goes away
  EXPECT_EQ(payloadOf(cc), "hello");

  // With no payload to copy, the clone is still marked as saved.
  TcpPacket empty;
  TcpPacket ec = empty.Clone();
  EXPECT_TRUE(ec.Saved);
  EXPECT_TRUE(ec.Payload.empty());
}

TEST(Packet, EndpointText) {
  struct {
    const char* src;
    const char* dst;
    const char* wantSrc;
    const char* wantDst;
  } cases[] = {
      {"192.168.1.10", "10.0.0.5", "192.168.1.10:50000", "10.0.0.5:6379"},
      {"::1", "::", "[::1]:50000", "[::]:6379"},
      {"::ffff:10.1.2.3", "2001:db8:0:0:1:0:0:1", "[10.1.2.3]:50000", "[2001:db8::1:0:0:1]:6379"},
      {"fe80::aB:cd", "2001:0:0:1:0:0:0:5", "[fe80::ab:cd]:50000", "[2001:0:0:1::5]:6379"},
      {"::1.2.3.4", "1:2:3:4:5:6:7:8", "[::102:304]:50000", "[1:2:3:4:5:6:7:8]:6379"},
  };
  for (auto c : cases) {
    Segment s = v4seg("");
    s.src = c.src;
    s.dst = c.dst;
    Decoded d = decode(EthernetFrame(IpPacket(s)), kDltEthernet);
    ASSERT_EQ(d.code, PktDecodeStatus::kOk) << c.src;
    EXPECT_EQ(d.pkt.GetSrc(), c.wantSrc);
    EXPECT_EQ(d.pkt.GetDst(), c.wantDst);
  }
}

TEST(Stat, Text) {
  Stat s;
  // The text shows one sum over all codes, 3 + 2 = 5, not the single entries.
  s.DecodeErr = {{"short", 3}, {"eth", 2}};
  s.Captured = 10;
  s.Received = 12;
  s.Dropped = 1;
  s.IfDropped = 0;
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 12\nDropped: 1\nIfDropped: 0");
  EXPECT_EQ(Format("%v", s), s.String());
  EXPECT_EQ(Stat{}.String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");
}

TEST(Stat, CodeNames) {
  // The position in this list is the numeric value of the code, so a new status needs its name at
  // the matching place.
  const char* names[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                         "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (int i = 0; i < kPktDecodeStatusCount; i++) {
    EXPECT_EQ(String(static_cast<PktDecodeStatus>(i)), names[i]);
  }
}

}  // namespace
}  // namespace twa::pcap
