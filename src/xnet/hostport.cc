/*
 * Converts between text and IP addresses, ports and host:port pairs, bringing bind strings to one
 * canonical spelling. ParseIP does the numeric parsing; GetIP strips brackets before it, SplitBind
 * adds the port, and GetBindStr prints the result back through IP::String. GetOrResolveBindStr
 * tries that numeric path first and asks the resolver when it yields nothing. JoinHostPort and
 * SplitHostPort stand apart: they work on the punctuation alone and accept a host that is a name.
 * Malformed input comes back as an empty value, -1 or false.
 */
#include "xnet/hostport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace twa::xnet {

namespace {

void AppendHex16(std::string& out, unsigned v) {
  char buf[8];
  int n = snprintf(buf, sizeof buf, "%x", v);
  out.append(buf, n);
}

bool IsMapped4(const uint8_t* b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

std::string IP::String() const {
  std::string out;
  if (len == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(b[i]);
    }
    return out;
  }
  if (len != 16) return "<nil>";
  unsigned w[8];
  for (int i = 0; i < 8; ++i) w[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // Longest run of at least two zero words is written as "::".
  int best = -1, bestLen = 0;
  // Finds the longest run of zero words; the strict comparison keeps the first of equal runs. For
  // 2001:db8:0:0:1:0:0:1 it settles on best = 2, bestLen = 2, which prints as 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) best = i, bestLen = j - i;
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // The "::" already supplies the colon before the word that follows the run. Without a run,
    // best + bestLen is -1 and matches no index, so each word but the first gets its colon.
    if (i > 0 && i != best + bestLen) out += ':';
    AppendHex16(out, w[i]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  // A string_view need not end in a zero byte but inet_pton needs one, so the text is copied; 64
  // characters plus the terminator just fill buf.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.b.data()) != 1) return std::nullopt;
    ip.len = 4;
    return ip;
  }
  uint8_t b6[16];
  if (inet_pton(AF_INET6, buf, b6) != 1) return std::nullopt;
  if (IsMapped4(b6)) {
    memcpy(ip.b.data(), b6 + 12, 4);
    ip.len = 4;
  } else {
    memcpy(ip.b.data(), b6, 16);
    ip.len = 16;
  }
  return ip;
}

std::optional<IP> GetIP(std::string_view text) {
  // The shortest address is "::", two characters. "[]" gets past this test but strips to an empty
  // text, which ParseIP rejects.
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return ParseIP(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

int ParsePort(std::string_view t) {
  // At most five digits keeps v at or below 99999, so it cannot overflow before the range test.
  // Leading zeros count as digits: "00080" gives 80.
  if (t.empty() || t.size() > 5) return -1;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : -1;
}

namespace {

// Returns at least one piece and keeps empty ones: "a::b" split at ':' gives "a", "" and "b". The
// pieces point into s and must not outlive its text.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Address and port of a bind string; "0" stands for any address.
bool SplitBind(std::string_view s, IP* ip, int* port) {
  // Rejects anything under three characters, the length of "0:1", and so keeps front() away from
  // an empty view.
  if (s.size() < 4 && s.size() != 3) return false;
  if (s.front() == '[') {
    std::string_view rest = s.substr(1);
    size_t p = rest.find("]:");
    if (p == std::string_view::npos || rest.find("]:", p + 1) != std::string_view::npos)
      return false;
    std::string_view a = rest.substr(0, p), b = rest.substr(p + 2);
    if (a.size() <= 1 || b.empty()) return false;
    int pt = ParsePort(b);
    auto got = GetIP(a);
    if (pt < 0 || !got) return false;
    *ip = *got;
    *port = pt;
    return true;
  }
  auto parts = SplitAll(s, ':');
  if (parts.size() == 2) {
    if (parts[0].size() > 6 && !parts[1].empty()) {
      int pt = ParsePort(parts[1]);
      auto got = GetIP(parts[0]);
      if (pt < 0 || !got) return false;
      *ip = *got;
      *port = pt;
      return true;
    }
    // Sixteen zero bytes make the IPv6 any-address, so "0:8080" becomes "[::]:8080" in GetBindStr.
    if (parts[0] == "0") {
      int pt = ParsePort(parts[1]);
      if (pt < 0) return false;
      *ip = IP{};
      ip->len = 16;
      *port = pt;
      return true;
    }
    return false;
  }
  // An IPv6 address without brackets: the last colon is taken as the port separator, so
  // "fe80::1:80" means fe80::1 with port 80.
  if (parts.size() > 2) {
    size_t last = s.rfind(':');
    int pt = ParsePort(s.substr(last + 1));
    auto got = GetIP(s.substr(0, last));
    if (pt < 0 || !got) return false;
    *ip = *got;
    *port = pt;
    return true;
  }
  return false;
}

std::string BindOf(const IP& ip, int port) {
  if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

}  // namespace

std::string GetBindStr(std::string_view text) {
  IP ip;
  int port = 0;
  if (!SplitBind(text, &ip, &port)) return {};
  return BindOf(ip, port);
}

// The host may be a name, since nothing here parses it as an address. Port 0 is valid, so callers
// must tell failure by the empty host, not by the port.
std::pair<std::string, int> SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  size_t p = s.rfind(':');
  if (p == std::string_view::npos || p == 0 || p == s.size() - 1) return {"", 0};
  std::string_view host = s.substr(0, p);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  int port = ParsePort(s.substr(p + 1));
  if (port < 0) return {"", 0};
  return {std::string(host), port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string b = GetBindStr(text);
  if (!b.empty()) return {b};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* a = ai->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (!inet_ntop(ai->ai_family, a, buf, sizeof buf)) continue;
    // GetIPStr folds an IPv4-mapped result to IPv4, so the brackets below are chosen by looking
    // for a colon in the final text rather than by ai_family.
    std::string s = GetIPStr(buf);
    if (s.empty()) continue;
    out.push_back(s.find(':') == std::string::npos ? s + ":" + std::to_string(port)
                                                   : "[" + s + "]:" + std::to_string(port));
  }
  freeaddrinfo(res);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host must come without brackets; "[::1]" contains colons and would be wrapped a second
  // time.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

// Writes host and port on success only, and err on failure only. The port is not checked to be a
// number and may be empty: "h:" gives "h" and "".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port, std::string* err) {
  auto fail = [&](std::string_view why) {
    *err = "address " + std::string(addr) + ": " + std::string(why);
    return false;
  };
  size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The colon right after ']' must be the last one in the text. In "[::1]:80" the bracket is at
    // 4 and the last colon at 5; "[::1]:80:90" has its last colon at 8 and is refused. The test
    // before this one guarantees that addr[end + 1] exists.
    if (end + 1 != i) return fail(addr[end + 1] == ':' ? "too many colons in address"
                                                        : "missing port in address");
    h = addr.substr(1, end - 1);
    if (addr.substr(0, end).find('[', 1) != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    h = addr.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  if (addr.substr(i + 1).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  *host = h;
  *port = addr.substr(i + 1);
  return true;
}

}  // namespace twa::xnet
