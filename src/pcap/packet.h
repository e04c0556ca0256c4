// One decoded TCP segment, the in-place frame decoder and the capture
// statistics record.
//
// NewPacketAllocless runs once per captured frame on the capture thread: it
// allocates nothing, copies nothing and never looks at a byte past the
// captured length. The decoded Payload points into the capture buffer, which
// libpcap reuses once the packet callback returns; whoever keeps a packet
// longer keeps a Clone().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

struct pcap_pkthdr;  // libpcap's per-packet header (<pcap/pcap.h>)

namespace twa::pcap {

// Capture time, nanosecond resolution, on the system clock.
using PacketTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// TCP flag bits as they stand in TcpPacket::Flags.
enum TcpFlag : uint16_t {
  TCP_FIN = 0x001,
  TCP_SYN = 0x002,
  TCP_RST = 0x004,
  TCP_PSH = 0x008,
  TCP_ACK = 0x010,
  TCP_URG = 0x020,
  TCP_ECE = 0x040,
  TCP_CWR = 0x080,
  TCP_NS = 0x100,
};

// Link types the decoder understands (libpcap DLT_ values).
inline constexpr int kDltNull = 0;         // BSD null/loopback
inline constexpr int kDltEthernet = 1;     // DLT_EN10MB
inline constexpr int kDltLinuxSll = 113;   // Linux cooked capture
inline constexpr int kDltLinuxSll2 = 276;  // Linux cooked capture v2 (tcpdump -i any)
// Raw IP (tun, WireGuard): the datagram alone. Files say 101 (LINKTYPE_RAW);
// libpcap hands it on as DLT_RAW, 12 here and 14 where the BSDs number it so.
inline constexpr int kDltRaw = 12;
inline constexpr int kDltRawBsd = 14;
inline constexpr int kLinktypeRaw = 101;

struct TcpPacket {
  // Address words: four wire bytes each, first byte in the low bits. IPv4
  // uses word 0 only; words 1..3 are then zero.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;  // host order
  uint32_t Seq = 0;     // host order
  uint16_t Source = 0;  // host order
  uint16_t Dest = 0;    // host order
  uint16_t Flags = 0;   // TcpFlag bits
  uint16_t HeaderLen = 0;
  bool IsRequest = false;  // set by the connection sniffer, never by the decoder
  bool Saved = false;      // Payload points into owned_ rather than the capture buffer
  bool IsIPv4 = false;
  PacketTime Timestamp{};
  std::span<const uint8_t> Payload;

  // "a.b.c.d:port" or "[v6]:port"; allocates, for logs and traces only.
  std::string GetSrc() const;
  std::string GetDst() const;

  // A copy that stays valid after the capture buffer is reused: the payload
  // is copied once into memory owned by the copy (and shared by its clones).
  TcpPacket Clone() const;

  bool Has(TcpFlag f) const { return (Flags & f) != 0; }

 private:
  std::shared_ptr<const uint8_t[]> owned_;
};

// Decoder result codes; the names are the keys of Stat::DecodeErr.
enum class PktDecodeStatus : uint8_t {
  kOk = 0,        // "ok"
  kLong = 1,      // "long": captured length > wire length
  kShort = 2,     // "short": captured length < wire length
  kSll = 3,       // "sll": cooked capture with an unsupported protocol type
  kEth = 4,       // "eth": unsupported Ethernet type
  kBsd = 5,       // "bsd": null/loopback with an unsupported address family
  kUnkDlt = 6,    // "unkdlt": another link type
  kInvIP4 = 7,    // "invip4"
  kInvTcp4 = 8,   // "invtcp4"
  kInv4 = 9,      // "inv4"
  kInvIP6 = 10,   // "invip6"
  kInvTcp6 = 11,  // "invtcp6"
  kInv6 = 12,     // "inv6"
  kUnknown = 13,  // "unknown": never returned by the decoder
};
inline constexpr int kPktDecodeStatusCount = 14;

std::string_view String(PktDecodeStatus s);

// Decodes one captured frame into *packet (overwritten; IsRequest and Saved
// are left alone). On a non-zero code the record is partly written and must
// not be used. Never reads data beyond header->caplen.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr* header, const uint8_t* data, int linkType,
                                   TcpPacket* packet);

// Capture statistics of one handle.
struct Stat {
  std::map<std::string, uint32_t> DecodeErr;  // only names with a non-zero count
  uint32_t Captured = 0;
  uint32_t Received = 0;
  uint32_t Dropped = 0;
  uint32_t IfDropped = 0;
  uint32_t ConnTracked = 0;  // filled by the sniffer

  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
  // with the sum of DecodeErr in the DecodeErr slot.
  std::string String() const;
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

}  // namespace twa::pcap
