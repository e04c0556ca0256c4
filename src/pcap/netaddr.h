// IP addresses and TCP endpoints as the capture code names them.
//
// An IP is always 16 bytes; an IPv4 address is stored IPv4-mapped
// (::ffff:a.b.c.d) and prints in dotted form, so one value type serves both
// families and "the same address" means "the same text".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace twa::pcap {

class IP {
 public:
  IP() = default;  // the invalid (absent) address
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromBytes4(const uint8_t b[4]);
  static IP FromBytes16(const uint8_t b[16]);
  // Dotted IPv4 or IPv6 text; nullopt when it is neither.
  static std::optional<IP> Parse(std::string_view text);

  bool Valid() const { return valid_; }
  bool Is4() const;  // IPv4 or IPv4-mapped
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }

  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;    // 169.254/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0/24, ff02::/16
  // Not unspecified, loopback, multicast, link-local or the IPv4 broadcast.
  bool IsGlobalUnicast() const;

  // Dotted for IPv4 (and IPv4-mapped), RFC 5952 text otherwise; "<nil>" when invalid.
  std::string String() const;
  void FormatTo(std::string& out, const FmtSpec& spec) const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
  bool valid_ = false;
};

// A TCP endpoint: "a.b.c.d:port" or "[v6]:port".
struct TCPAddr {
  IP Addr;
  int Port = 0;

  std::string String() const;
  void FormatTo(std::string& out, const FmtSpec& spec) const;
  friend bool operator==(const TCPAddr&, const TCPAddr&) = default;
};

}  // namespace twa::pcap
