// Host-and-port helpers used by the binding code and the proxy layer. All are
// pure functions on strings, safe from any thread (GetOrResolveBindStr asks the
// system resolver).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twa::xnet {

// An IP address: 4 bytes for IPv4 (IPv4-mapped IPv6 addresses are folded to
// IPv4), 16 for IPv6.
struct IP {
  std::array<uint8_t, 16> b{};
  uint8_t len = 0;

  bool Is4() const { return len == 4; }
  // Dotted quad, or the compressed IPv6 form (RFC 5952).
  std::string String() const;
  bool operator==(const IP& o) const = default;
};

// Parses a bare IPv4 or IPv6 address (no brackets, no zone).
std::optional<IP> ParseIP(std::string_view text);

// An address of `text`, which may be wrapped in square brackets.
std::optional<IP> GetIP(std::string_view text);
// Canonical text of GetIP(text), or "".
std::string GetIPStr(std::string_view text);
// Canonical "addr:port" / "[v6]:port" of a bind string, or "".
std::string GetBindStr(std::string_view text);
// (host, port) of "host:port" / "[host]:port", or ("", 0).
std::pair<std::string, int> SplitHostAndPort(std::string_view text);
// GetBindStr, else the host resolved into one bind string per address.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// A decimal port 0..65535 with nothing else; -1 otherwise.
int ParsePort(std::string_view text);

// Joins a host and a port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" or "[host]:port" like a dialer does; false when malformed.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port, std::string* err);

}  // namespace twa::xnet
