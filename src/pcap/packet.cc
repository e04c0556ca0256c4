/*
 * Turns one captured frame into a caller-supplied TcpPacket, and renders endpoints, status codes
 * and capture counters as text. The decoder compares captured and wire length, walks the link
 * layer to find the IP header and its family, then reads the IP and TCP headers from there. The
 * payload stays a view into the capture buffer, so a packet that must outlive that buffer has to
 * go through Clone first.
 */
#include "pcap/packet.h"

#include <pcap/pcap.h>

#include <cstring>

#include "pcap/netaddr.h"

namespace twa::pcap {
namespace {

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more never reaches
// the sign bit of an int.
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// Wire order packed low byte first; not a byte swap of the network value.
inline uint32_t wireWord(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// VLAN tag types; a tag adds four bytes, and the link-layer loops step over stacked ones.
inline bool isTagType(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

// Indexed by the numeric value of PktDecodeStatus, so the order must follow the enumerators.
constexpr std::string_view kStatusNames[kPktDecodeStatusCount] = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

std::string endpoint(bool v4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port) {
  const uint32_t w[4] = {a0, a1, a2, a3};
  uint8_t b[16];
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) b[4 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
  std::string s;
  if (v4) {
    IP::FromBytes4(b).FormatTo(s, FmtSpec{});
  } else {
    // Always bracketed, also when an IPv4-mapped address prints dotted.
    s += '[';
    IP::FromBytes16(b).FormatTo(s, FmtSpec{});
    s += ']';
  }
  s += ':';
  s += std::to_string(port);
  return s;
}

}  // namespace

std::string_view String(PktDecodeStatus s) {
  auto i = static_cast<size_t>(s);
  return i < kPktDecodeStatusCount ? kStatusNames[i] : "unknown";
}

std::string TcpPacket::GetSrc() const {
  return endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}

std::string TcpPacket::GetDst() const {
  return endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}

TcpPacket TcpPacket::Clone() const {
  TcpPacket c = *this;
  // A packet already marked Saved shares its owned buffer with the copy, so cloning a clone copies
  // no payload bytes.
  if (!Saved) {
    if (!Payload.empty()) {
      auto buf = std::make_shared_for_overwrite<uint8_t[]>(Payload.size());
      std::memcpy(buf.get(), Payload.data(), Payload.size());
      c.Payload = std::span<const uint8_t>(buf.get(), Payload.size());
      c.owned_ = std::move(buf);
    } else {
      c.Payload = {};
      c.owned_.reset();
    }
    c.Saved = true;
  }
  return c;
}

// Every read below is preceded by a check against the captured length C, so
// frames whose headers or declared lengths reach past the captured bytes are
// rejected: a link-layer walk that runs off the end gets the link type's own
// code (sll, eth, bsd), an IP or TCP header or an IP-declared length that
// does not fit gets the version's length code (inv4, inv6).
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr* header, const uint8_t* data, int linkType,
                                   TcpPacket* packet) {
  const uint32_t C = header->caplen;
  const uint32_t W = header->len;
  // Both lengths must agree except for three accepted mismatches. With 60 bytes captured, a
  // kDltNull frame passes with a wire length of 60 or 116; a kDltLinuxSll frame with wire length
  // 60 passes with 60 or 76 captured. A frame cut short by the snapshot length therefore ends as
  // kShort.
  if (C != W && !(linkType == kDltNull && W == 2 * C - 4) &&
      !(linkType == kDltLinuxSll && C == W + 16) && !(linkType == kDltLinuxSll2 && C == W + 20)) {
    return C > W ? PktDecodeStatus::kLong : PktDecodeStatus::kShort;
  }

  // Fields are written as decoding proceeds and Payload comes last, so after a failure the reused
  // packet mixes this frame's values with the previous one's.
  packet->Timestamp = PacketTime(std::chrono::seconds(header->ts.tv_sec) +
                                 std::chrono::microseconds(header->ts.tv_usec));

  bool v4 = true;
  size_t pos = 0;
  size_t ip = 0;
  switch (linkType) {
    case kDltLinuxSll:
    case kDltLinuxSll2: {
      // The first cooked header ends with the protocol type, the second
      // (20 bytes) begins with it. A tag after the header moves the type to
      // the tag's last two bytes.
      size_t type = linkType == kDltLinuxSll ? 14 : 0;
      size_t next = linkType == kDltLinuxSll ? 16 : 20;
      for (;;) {
        // The type field always lies below next, so this one check also covers the read of t. One
        // tag after the first cooked header moves type from 14 to 18 and next from 16 to 20.
        if (next > C) return PktDecodeStatus::kSll;
        uint16_t t = be16(data + type);
        if (t == 0x0800) {
          ip = next;
          break;
        }
        if (t == 0x86DD) {
          v4 = false;
          ip = next;
          break;
        }
        // An unknown type is tolerated only when an IP type sits four bytes further on; it is then
        // skipped like a tag and the next round ends the loop.
        if (!isTagType(t)) {
          if (next + 4 > C) return PktDecodeStatus::kSll;
          uint16_t after = be16(data + next + 2);
          if (after != 0x0800 && after != 0x86DD) return PktDecodeStatus::kSll;
        }
        type = next + 2;
        next += 4;
      }
      break;
    }
    case kDltEthernet:
      for (;;) {
        if (pos + 14 > C) return PktDecodeStatus::kEth;
        uint16_t t = be16(data + pos + 12);
        // A zero type puts the IP header two bytes later than usual and leaves the family as IPv4,
        // which the version check below must confirm.
        if (t == 0x0000) {
          ip = pos + 16;
          break;
        }
        if (t == 0x0800) {
          ip = pos + 14;
          break;
        }
        if (t == 0x86DD) {
          v4 = false;
          ip = pos + 14;
          break;
        }
        if (!isTagType(t)) return PktDecodeStatus::kEth;
        pos += 4;
      }
      break;
    case kDltNull: {
      if (C < 4) return PktDecodeStatus::kBsd;
      uint32_t family = wireWord(data);  // little-endian
      if (family == 2) {
        ip = 4;
      } else if (family == 24 || family == 28 || family == 30) {
        v4 = false;
        ip = 4;
      } else {
        return PktDecodeStatus::kBsd;
      }
      break;
    }
    case kDltRaw:
    case kDltRawBsd:
    case kLinktypeRaw:
      // The version nibble tells the family; a wrong one fails below.
      if (C < 1) return PktDecodeStatus::kInv4;
      v4 = (data[0] >> 4) != 6;
      break;
    default:
      return PktDecodeStatus::kUnkDlt;
  }
  packet->IsIPv4 = v4;

  const uint8_t* iph = data + ip;
  size_t tcpOff, payloadLen;
  if (v4) {
    if (ip + 20 > C) return PktDecodeStatus::kInv4;
    if ((iph[0] >> 4) != 4 || iph[9] != 6) return PktDecodeStatus::kInvIP4;
    packet->DstAddr0 = wireWord(iph + 16);
    packet->SrcAddr0 = wireWord(iph + 12);
    packet->DstAddr1 = packet->DstAddr2 = packet->DstAddr3 = 0;
    packet->SrcAddr1 = packet->SrcAddr2 = packet->SrcAddr3 = 0;
    size_t L = static_cast<size_t>(iph[0] & 0x0F) * 4;
    if (L < 20) return PktDecodeStatus::kInvIP4;
    tcpOff = ip + L;
    if (tcpOff + 20 > C) return PktDecodeStatus::kInv4;
    const uint8_t* th = data + tcpOff;
    packet->Source = be16(th);
    packet->Dest = be16(th + 2);
    packet->Seq = be32(th + 4);
    packet->AckSeq = be32(th + 8);
    size_t T = static_cast<size_t>(th[12] >> 4) * 4;
    if (T < 20) return PktDecodeStatus::kInvTcp4;
    size_t N = be16(iph + 2);
    // Keeps the unsigned subtraction for payloadLen from wrapping. With L = 20, T = 32 and N = 152
    // the payload is 100 bytes; a total length of 0 is rejected here.
    if (N < L + T) return PktDecodeStatus::kInv4;
    // Bytes captured beyond N are allowed and left out: a 60-byte Ethernet frame with N = 40 has 6
    // bytes of padding, not payload.
    if (ip + N > C) return PktDecodeStatus::kInv4;
    packet->HeaderLen = static_cast<uint16_t>(L + T);
    payloadLen = N - L - T;
    tcpOff += T;
    // Keeps the nine flag bits and drops the header length above them: 0x5018 becomes 0x018.
    packet->Flags = static_cast<uint16_t>(be16(th + 12) & 0x1FF);
  } else {
    if (ip + 40 > C) return PktDecodeStatus::kInv6;
    // TCP must follow the fixed header directly, so a packet with extension headers is rejected.
    if ((iph[0] >> 4) != 6 || iph[6] != 6) return PktDecodeStatus::kInvIP6;
    packet->SrcAddr0 = wireWord(iph + 8);
    packet->SrcAddr1 = wireWord(iph + 12);
    packet->SrcAddr2 = wireWord(iph + 16);
    packet->SrcAddr3 = wireWord(iph + 20);
    packet->DstAddr0 = wireWord(iph + 24);
    packet->DstAddr1 = wireWord(iph + 28);
    packet->DstAddr2 = wireWord(iph + 32);
    packet->DstAddr3 = wireWord(iph + 36);
    tcpOff = ip + 40;
    if (tcpOff + 20 > C) return PktDecodeStatus::kInv6;
    const uint8_t* th = data + tcpOff;
    packet->Source = be16(th);
    packet->Dest = be16(th + 2);
    packet->Seq = be32(th + 4);
    packet->AckSeq = be32(th + 8);
    size_t T = static_cast<size_t>(th[12] >> 4) * 4;
    if (T < 20) return PktDecodeStatus::kInvTcp6;
    // Unlike the IPv4 total length, this excludes the 40-byte IP header, so only T is subtracted.
    size_t P = be16(iph + 4);
    if (P < T) return PktDecodeStatus::kInv6;
    if (ip + 40 + P > C) return PktDecodeStatus::kInv6;
    packet->HeaderLen = static_cast<uint16_t>(40 + T);
    payloadLen = P - T;
    tcpOff += T;
    packet->Flags = static_cast<uint16_t>(be16(th + 12) & 0x1FF);
  }
  packet->Payload = std::span<const uint8_t>(data + tcpOff, payloadLen);
  return PktDecodeStatus::kOk;
}

std::string Stat::String() const {
  std::string s;
  FormatTo(s, FmtSpec{});
  return s;
}

void Stat::FormatTo(std::string& out, const FmtSpec&) const {
  uint64_t errs = 0;
  // Only the sum over all failure codes is printed, not the single counts.
  for (const auto& [name, n] : DecodeErr) errs += n;
  AppendFormat(out, "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
               Captured, errs, Received, Dropped, IfDropped);
}

}  // namespace twa::pcap
