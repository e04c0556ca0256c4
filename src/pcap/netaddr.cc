/*
 * Holds IPv4 and IPv6 addresses in one 16-byte form with a valid flag, and parses, classifies and
 * prints them. The family is not stored: Is4 reads it back from the first 12 bytes, and the
 * classifiers and the formatter branch on it. An address not marked valid answers false to every
 * classifier and prints as <nil>. TCPAddr builds its text on the same formatter.
 */
#include "pcap/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace twa::pcap {
namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return FromBytes4(v);
}

IP IP::FromBytes4(const uint8_t b[4]) {
  IP ip;
  std::memcpy(ip.b_.data(), kMappedPrefix, 12);
  std::memcpy(ip.b_.data() + 12, b, 4);
  ip.valid_ = true;
  return ip;
}

IP IP::FromBytes16(const uint8_t b[16]) {
  IP ip;
  std::memcpy(ip.b_.data(), b, 16);
  ip.valid_ = true;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes16(buf);
  return std::nullopt;
}

bool IP::Is4() const { return valid_ && std::memcmp(b_.data(), kMappedPrefix, 12) == 0; }

bool IP::IsUnspecified() const {
  if (!valid_) return false;
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  for (uint8_t x : b_) {
    if (x) return false;
  }
  return true;
}

bool IP::IsLoopback() const {
  if (!valid_) return false;
  if (Is4()) return b_[12] == 127;
  for (int i = 0; i < 15; i++) {
    if (b_[i]) return false;
  }
  return b_[15] == 1;
}

bool IP::IsMulticast() const {
  if (!valid_) return false;
  return Is4() ? (b_[12] & 0xF0) == 0xE0 : b_[0] == 0xFF;
}

bool IP::IsLinkLocalUnicast() const {
  if (!valid_) return false;
  return Is4() ? (b_[12] == 169 && b_[13] == 254) : (b_[0] == 0xFE && (b_[1] & 0xC0) == 0x80);
}

bool IP::IsLinkLocalMulticast() const {
  if (!valid_) return false;
  // Only the low nibble, the scope, is compared; the flag bits are ignored, so ff12:: matches as
  // well as ff02::.
  return Is4() ? (b_[12] == 224 && b_[13] == 0 && b_[14] == 0)
               : (b_[0] == 0xFF && (b_[1] & 0x0F) == 0x02);
}

bool IP::IsGlobalUnicast() const {
  if (!valid_) return false;
  if (Is4() && b_[12] == 255 && b_[13] == 255 && b_[14] == 255 && b_[15] == 255) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  std::string s;
  FormatTo(s, FmtSpec{});
  return s;
}

void IP::FormatTo(std::string& out, const FmtSpec&) const {
  if (!valid_) {
    out += "<nil>";
    return;
  }
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
    out += buf;
    return;
  }
  // Written out rather than inet_ntop, which prints ::a.b.c.d for the
  // deprecated IPv4-compatible range.
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i]) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // Strictly longer, so the first of equal runs wins; a lone zero group is never shortened.
    if (j - i >= 2 && j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon right after the "::". With 2001:db8:0:0:1:0:0:1, best is 2 and bestLen 2, so group
    // 4 follows directly: 2001:db8::1:0:0:1. Without a run the sum is -1, which no i equals.
    if (i > 0 && i != best + bestLen) out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
}

std::string TCPAddr::String() const {
  std::string s;
  FormatTo(s, FmtSpec{});
  return s;
}

void TCPAddr::FormatTo(std::string& out, const FmtSpec&) const {
  // Brackets keep the port's colon apart from the address's own; an invalid address leaves just
  // ":80".
  if (Addr.Valid() && !Addr.Is4()) {
    out += '[';
    Addr.FormatTo(out, FmtSpec{});
    out += ']';
  } else if (Addr.Valid()) {
    Addr.FormatTo(out, FmtSpec{});
  }
  out += ':';
  out += std::to_string(Port);
}

}  // namespace twa::pcap
