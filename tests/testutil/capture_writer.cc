/*
 * Builds network packets byte by byte and stores them as a capture file. IpPacket turns a Segment
 * into an IP datagram, a frame function puts a link header in front of it, and CaptureWriter
 * collects the frames and serializes them. Packet headers are big-endian whatever the file's byte
 * order, which is why there are two families of put helpers. Overridden header fields change only
 * the value written, not the bytes that are really there.
 */
#include "testutil/capture_writer.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace twa::testutil {
namespace {

// High byte first, the network order: 0x0800 is stored as 08 00.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void putLE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void putLE32(Bytes& b, uint32_t v) {
  putLE16(b, static_cast<uint16_t>(v));
  putLE16(b, static_cast<uint16_t>(v >> 16));
}
// Overwrites two bytes already in b, for checksums that are known only once the rest is built; at
// + 1 must be inside b.
void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words without folding the carries. An odd last byte counts as the high
// half of a word, so 12 34 56 gives 0x1234 + 0x5600 = 0x6834. When calls are chained through sum,
// only the last range may have an odd length.
uint32_t sumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}
// Adds the carries back in until 16 bits are left, then inverts. One pass may not be enough:
// 0x2FFFF becomes 0x10001, then 0x0002, and the result is 0xFFFD.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The checksum stays 0 here because it also covers the IP addresses, which only IpPacket has in
// binary form.
Bytes tcpSegment(const Segment& s) {
  Bytes t;
  std::string opts = s.tcpOptions;
  while (opts.size() % 4) opts.push_back('\0');  // NOP-free padding (end of options)
  put16(t, s.sport);
  put16(t, s.dport);
  put32(t, s.seq);
  put32(t, s.ack);
  // The header length counts 4-byte words, which is why the options were padded: 3 option bytes
  // grow to 4, giving 24 / 4 = 6.
  uint8_t words = s.tcpHeaderWords.value_or(static_cast<uint8_t>((20 + opts.size()) / 4));
  // The ninth flag bit (0x100) goes into the lowest bit of the byte that holds the header length.
  t.push_back(static_cast<uint8_t>(words << 4 | ((s.flags >> 8) & 1)));
  t.push_back(static_cast<uint8_t>(s.flags));
  put16(t, 65535);  // window
  put16(t, 0);      // checksum, filled in later
  put16(t, 0);      // urgent pointer
  t.insert(t.end(), opts.begin(), opts.end());
  t.insert(t.end(), s.payload.begin(), s.payload.end());
  return t;
}

}  // namespace

// Throws std::invalid_argument if an address doesn't parse. A dst of the other family fails too,
// since both are parsed as the family of src.
Bytes IpPacket(const Segment& s) {
  uint8_t src[16], dst[16];
  bool v4 = s.src.find(':') == std::string::npos;
  int af = v4 ? AF_INET : AF_INET6;
  if (inet_pton(af, s.src.c_str(), src) != 1 || inet_pton(af, s.dst.c_str(), dst) != 1) {
    throw std::invalid_argument("testutil: bad address " + s.src + " / " + s.dst);
  }
  Bytes tcp = tcpSegment(s);
  const size_t alen = v4 ? 4 : 16;
  // 6 is TCP. With IPv6 extension headers the default is 0, hop-by-hop options, so a different
  // first extension header needs s.protocol set.
  uint8_t proto = s.protocol.value_or(v4 ? 6 : (s.ip6ExtHeaders.empty() ? 6 : 0));

  // TCP checksum over the pseudo header.
  uint32_t sum = sumWords(src, alen);
  sum = sumWords(dst, alen, sum);
  // Uses TCP's number and the real segment size, not the overrides, so a header with false fields
  // still carries a matching TCP checksum.
  sum += 6;
  sum += static_cast<uint32_t>(tcp.size());
  sum = sumWords(tcp.data(), tcp.size(), sum);
  // Offset 16 is the TCP checksum field. It had to be 0 while the sum was taken.
  set16(tcp, 16, fold(sum));

  Bytes ip;
  if (v4) {
    // An override changes only the nibble; the header written is 20 bytes in every case.
    uint8_t ihl = s.ipHeaderWords.value_or(5);
    ip.push_back(static_cast<uint8_t>(s.ipVersion.value_or(4) << 4 | (ihl & 0x0F)));
    ip.push_back(0);  // DSCP/ECN
    put16(ip, s.ipTotalLength.value_or(static_cast<uint16_t>(20 + tcp.size())));
    put16(ip, 0x1234);  // identification
    put16(ip, 0x4000);  // don't fragment
    ip.push_back(64);   // TTL
    ip.push_back(proto);
    put16(ip, 0);  // header checksum
    ip.insert(ip.end(), src, src + 4);
    ip.insert(ip.end(), dst, dst + 4);
    // Must come after every other header field is in place. It covers overridden values as well,
    // so the header checksum matches even when the fields lie.
    set16(ip, 10, fold(sumWords(ip.data(), 20)));
  } else {
    ip.push_back(static_cast<uint8_t>(s.ipVersion.value_or(6) << 4));
    ip.push_back(0);
    put16(ip, 0);  // flow label low bits
    // Unlike the IPv4 total length, this leaves out the 40-byte IP header but counts the extension
    // headers.
    put16(ip,
          s.ip6PayloadLength.value_or(static_cast<uint16_t>(s.ip6ExtHeaders.size() + tcp.size())));
    ip.push_back(proto);
    ip.push_back(64);  // hop limit
    ip.insert(ip.end(), src, src + 16);
    ip.insert(ip.end(), dst, dst + 16);
    // Copied as they are. Their own next header fields must already lead to TCP, since nothing
    // here links them.
    ip.insert(ip.end(), s.ip6ExtHeaders.begin(), s.ip6ExtHeaders.end());
  }
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

// Reads the version nibble, so an overridden ipVersion changes the frame's type as well. An empty
// datagram, or any version but 6, counts as IPv4.
static uint16_t typeOf(const Bytes& ip) {
  return (!ip.empty() && (ip[0] >> 4) == 6) ? 0x86DD : 0x0800;
}

Bytes EthernetFrame(const Bytes& ip, const std::vector<Vlan>& vlans, uint16_t etherType) {
  Bytes f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};  // dst, src MAC
  // Each tag's protocol id sits where the type would be, so the real type comes after the last
  // tag. One default tag on IPv4 gives 81 00 00 00 08 00.
  for (const Vlan& v : vlans) {
    put16(f, v.tpid);
    put16(f, v.tci);
  }
  put16(f, etherType ? etherType : typeOf(ip));
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

Bytes NullFrame(const Bytes& ip, uint32_t family) {
  Bytes f;
  putLE32(f, family ? family : (typeOf(ip) == 0x0800 ? 2 : 30));
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

namespace {

// The protocol type (the first tag's protocol id when tagged) and the tags
// that follow a cooked header: tag control word + next protocol id each.
uint16_t cookedType(const Bytes& ip, const std::vector<Vlan>& vlans, uint16_t protocol) {
  if (!vlans.empty()) return vlans[0].tpid;
  return protocol ? protocol : typeOf(ip);
}
void cookedTail(Bytes& f, const Bytes& ip, const std::vector<Vlan>& vlans, uint16_t protocol) {
  for (size_t i = 0; i < vlans.size(); i++) {
    put16(f, vlans[i].tci);
    // A tag's id is written ahead of its control word, by the header for the first tag and by the
    // previous round for the others. Two tags give: id 0 in the header, then control 0, id 1,
    // control 1, IP type.
    put16(f, i + 1 < vlans.size() ? vlans[i + 1].tpid : (protocol ? protocol : typeOf(ip)));
  }
  f.insert(f.end(), ip.begin(), ip.end());
}

}  // namespace

Bytes CookedFrame(const Bytes& ip, const std::vector<Vlan>& vlans, uint16_t protocol) {
  Bytes f;
  put16(f, 0);    // packet type: to us
  put16(f, 772);  // ARPHRD_LOOPBACK
  put16(f, 6);    // address length
  // The address field is 8 bytes wide: six address bytes and two of padding.
  for (int i = 0; i < 8; i++) f.push_back(i < 6 ? 0x02 : 0);
  put16(f, cookedType(ip, vlans, protocol));
  cookedTail(f, ip, vlans, protocol);
  return f;
}

Bytes CookedFrame2(const Bytes& ip, const std::vector<Vlan>& vlans, uint16_t protocol) {
  Bytes f;
  put16(f, cookedType(ip, vlans, protocol));
  put16(f, 0);                                    // reserved
  for (uint8_t b : {0, 0, 0, 1}) f.push_back(b);  // interface index 1
  put16(f, 772);                                  // ARPHRD_LOOPBACK
  f.push_back(0);                                 // packet type: to us
  f.push_back(6);                                 // address length
  for (int i = 0; i < 8; i++) f.push_back(i < 6 ? 0x02 : 0);
  cookedTail(f, ip, vlans, protocol);
  return f;
}

void CaptureWriter::Add(const Bytes& frame, int64_t sec, int32_t usec,
                        std::optional<uint32_t> wireLen) {
  Record r;
  r.sec = sec;
  r.usec = usec;
  // Taken from the uncut frame. With a snaplen of 96, a 150-byte frame stores 96 bytes and a wire
  // length of 150.
  r.wireLen = wireLen.value_or(static_cast<uint32_t>(frame.size()));
  size_t n = std::min<size_t>(frame.size(), snaplen_);
  r.data.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
  records_.push_back(std::move(r));
}

Bytes CaptureWriter::Serialize() const {
  Bytes b;
  // Picks the byte order once for all file and record headers; the frame bytes are copied
  // unchanged.
  auto p16 = bigEndian_ ? put16 : putLE16;
  auto p32 = bigEndian_ ? put32 : putLE32;
  // The magic number tells a reader both the time stamp unit, by its value, and the byte order, by
  // how its bytes are laid out.
  p32(b, nanoseconds_ ? 0xa1b23c4d : 0xa1b2c3d4);
  p16(b, 2);
  p16(b, 4);
  p32(b, 0);  // this zone
  p32(b, 0);  // sigfigs
  p32(b, snaplen_);
  p32(b, static_cast<uint32_t>(linkType_));
  for (const Record& r : records_) {
    p32(b, static_cast<uint32_t>(r.sec));
    // Written without conversion: in a nanosecond file the caller must already have given
    // nanoseconds.
    p32(b, static_cast<uint32_t>(r.usec));
    p32(b, static_cast<uint32_t>(r.data.size()));
    p32(b, r.wireLen);
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}

bool CaptureWriter::WriteFile(const std::string& path) const {
  Bytes b = Serialize();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  // Closing comes first so that the file is closed even after a short write. Its result counts
  // because buffered data may fail only when flushed. A failed write can leave a partial file
  // behind.
  return std::fclose(f) == 0 && ok;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void RemoveTree(const std::string& path) {
  // Taking an error code keeps remove_all from throwing on file system errors; the code is then
  // ignored, so a failed removal goes unreported.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace twa::testutil
