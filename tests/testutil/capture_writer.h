// Crafting frames and short capture files for tests.
//
//   twa::testutil::Segment s;
//   s.src = "10.0.0.1"; s.dst = "10.0.0.5"; s.sport = 50000; s.dport = 6379;
//   s.flags = kAckPsh; s.payload = "*1\r\n$4\r\nPING\r\n";
//   CaptureWriter w(twa::testutil::kLinkEthernet);
//   w.Add(EthernetFrame(IpPacket(s)), 1700000000, 0);
//   w.WriteFile(dir + "/x.pcap");
//
// IpPacket builds an IPv4 or IPv6 datagram carrying one TCP segment with
// correct checksums; the *Frame functions wrap it for a link type (with any
// stack of VLAN tags); CaptureWriter writes a classic little-endian .pcap
// (microsecond time stamps; SetFormat for the others). Every length field
// can be overridden so tests can build frames whose headers lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace twa::testutil {

using Bytes = std::vector<uint8_t>;

inline constexpr int kLinkNull = 0;
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkRaw = 101;  // DLT_RAW: the IP datagram alone
inline constexpr int kLinkCooked = 113;
inline constexpr int kLinkCooked2 = 276;  // DLT_LINUX_SLL2

inline constexpr uint16_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
inline constexpr uint16_t kAckPsh = kAck | kPsh;

struct Segment {
  // Textual addresses; both IPv4 or both IPv6 (the family follows src).
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.5";
  uint16_t sport = 50000;
  uint16_t dport = 6379;
  uint32_t seq = 1;
  uint32_t ack = 0;
  uint16_t flags = kAck;  // 9 bits: FIN 0x01 … NS 0x100
  std::string payload;
  std::string tcpOptions;  // appended after the 20-byte TCP header (padded to 4)

  // Overrides for lying headers; absent = the correct value.
  std::optional<uint8_t> ipHeaderWords;   // IPv4 IHL nibble
  std::optional<uint8_t> tcpHeaderWords;  // TCP data offset nibble
  std::optional<uint16_t> ipTotalLength;  // IPv4 total length field
  std::optional<uint16_t> ip6PayloadLength;
  std::optional<uint8_t> ipVersion;  // version nibble
  std::optional<uint8_t> protocol;   // IPv4 protocol / IPv6 next header
  std::string ip6ExtHeaders;         // raw bytes between the IPv6 and TCP headers
};

// The IP datagram (IPv4 or IPv6 header, TCP header, payload).
Bytes IpPacket(const Segment& s);

// A VLAN tag: tag protocol id (0x8100, 0x88A8, 0x9100, …) and the tag control word.
struct Vlan {
  uint16_t tpid = 0x8100;
  uint16_t tci = 0;
};

// Ethernet II; etherType 0 means "from the IP version of ip".
Bytes EthernetFrame(const Bytes& ip, const std::vector<Vlan>& vlans = {}, uint16_t etherType = 0);
// BSD null/loopback with a little-endian family (2 for IPv4, 30 for IPv6 when 0).
Bytes NullFrame(const Bytes& ip, uint32_t family = 0);
// Linux cooked capture (16-byte header); protocol 0 means from the IP version.
Bytes CookedFrame(const Bytes& ip, const std::vector<Vlan>& vlans = {}, uint16_t protocol = 0);
// Linux cooked capture v2 (20-byte header, protocol type first).
Bytes CookedFrame2(const Bytes& ip, const std::vector<Vlan>& vlans = {}, uint16_t protocol = 0);

struct Record {
  int64_t sec = 0;
  int32_t usec = 0;      // nanoseconds in a file with nanosecond time stamps
  Bytes data;            // the captured bytes (caplen = data.size())
  uint32_t wireLen = 0;  // original length on the wire
};

class CaptureWriter {
 public:
  explicit CaptureWriter(int linkType, uint32_t snaplen = 262144)
      : linkType_(linkType), snaplen_(snaplen) {}

  // Adds a frame; wireLen defaults to the frame's size, and the captured
  // bytes are cut to snaplen like a real capture would.
  void Add(const Bytes& frame, int64_t sec = 1700000000, int32_t usec = 0,
           std::optional<uint32_t> wireLen = std::nullopt);
  // Adds a record exactly as given (caplen = data.size()).
  void AddRaw(Record r) { records_.push_back(std::move(r)); }

  // The file's byte order and time stamp unit (default: little-endian,
  // microseconds).
  void SetFormat(bool bigEndian, bool nanoseconds) {
    bigEndian_ = bigEndian;
    nanoseconds_ = nanoseconds;
  }

  const std::vector<Record>& Records() const { return records_; }
  int LinkType() const { return linkType_; }

  // The whole .pcap file.
  Bytes Serialize() const;
  // Writes Serialize() to path; false on failure.
  bool WriteFile(const std::string& path) const;

 private:
  int linkType_;
  uint32_t snaplen_;
  bool bigEndian_ = false;
  bool nanoseconds_ = false;
  std::vector<Record> records_;
};

// A fresh temporary directory (removed by the caller with RemoveTree).
std::string MakeTempDir(const std::string& prefix = "twa-test");
void RemoveTree(const std::string& path);

}  // namespace twa::testutil
