/*
 * Decides how outgoing connections leave the host: through a SOCKS proxy named by a URL or the
 * environment, or directly for destinations on a bypass list. FromEnvironment builds the chain,
 * with FromURL making the proxy dialer and PerHost wrapping it when a bypass list is set.
 * AddFromString sorts that list into networks, addresses, zones and exact hosts, and
 * dialerForRequest consults them on each Dial. The lists are read without a lock, so they must be
 * complete before the dialer is shared.
 */
#include "xnet/proxy.h"

#include <cstdlib>
#include <cstring>

namespace twa::xnet {

namespace {

std::string GetEnv(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  std::string_view bitsText = s.substr(slash + 1);
  // Three characters at most keep bits at 999 or below, so the sum cannot overflow; the real range
  // is checked against the address length further down.
  if (!ip || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4 network written as IPv4 has at most 32 bits.
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (!v4 && ip->Is4()) {
    // an IPv4-mapped IPv6 network: keep it in IPv6 terms
    IP six;
    six.len = 16;
    six.b[10] = six.b[11] = 0xff;
    memcpy(six.b.data() + 12, ip->b.data(), 4);
    ip = six;
  }
  if (bits > ip->len * 8) return std::nullopt;
  IPNet n{*ip, bits};
  for (int i = 0; i < n.ip.len; ++i) {
    int keep = std::max(0, std::min(8, bits - i * 8));
    n.ip.b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
  return n;
}

}  // namespace

bool IPNet::Contains(const IP& a0) const {
  IP a = a0;
  if (ip.len == 16 && a.len == 4) {
    IP six;
    six.len = 16;
    six.b[10] = six.b[11] = 0xff;
    memcpy(six.b.data() + 12, a.b.data(), 4);
    a = six;
  }
  if (a.len != ip.len) return false;
  for (int i = 0; i < ip.len; ++i) {
    int keep = std::max(0, std::min(8, bits - i * 8));
    uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
    // Only the address is masked here, so ip must already be masked, as ParseCIDR leaves it; with
    // host bits still set it would match nothing.
    if ((a.b[i] & mask) != ip.b[i]) return false;
  }
  return true;
}

void PerHost::AddFromString(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view e = Trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (e.empty()) continue;
    // An entry with a slash is a network or nothing: one that does not parse is dropped, not kept
    // as a host name.
    if (e.find('/') != std::string_view::npos) {
      if (auto n = ParseCIDR(e)) bypassNetworks.push_back(*n);
      continue;
    }
    if (auto ip = ParseIP(e)) {
      bypassIPs.push_back(*ip);
      continue;
    }
    // "*.example.com" is stored as ".example.com"; the leading dot makes the suffix match start at
    // a label boundary.
    if (e.substr(0, 2) == "*.") {
      std::string z(e.substr(1));
      if (!z.empty() && z.back() == '.') z.pop_back();
      if (z.empty() || z.front() != '.') z.insert(z.begin(), '.');
      bypassZones.push_back(z);
      continue;
    }
    std::string h(e);
    if (!h.empty() && h.back() == '.') h.pop_back();
    bypassHosts.push_back(h);
  }
}

// The returned pointer is borrowed from def or bypass and lives only as long as they do. An IP
// literal is never compared with zones or host names.
Dialer* PerHost::dialerForRequest(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : bypassNetworks)
      if (n.Contains(*ip)) return bypass.get();
    for (const auto& b : bypassIPs)
      if (b == *ip) return bypass.get();
    return def.get();
  }
  for (const auto& z : bypassZones) {
    // The zone ".example.com" takes "a.example.com" here and the bare "example.com" on the next
    // line, but not "badexample.com".
    if (host.size() >= z.size() && host.substr(host.size() - z.size()) == z) return bypass.get();
    if (host == std::string_view(z).substr(1)) return bypass.get();
  }
  for (const auto& h : bypassHosts)
    if (host == h) return bypass.get();
  return def.get();
}

DialResult PerHost::Dial(std::string_view network, std::string_view address) {
  std::string host, port, err;
  if (!SplitHostPort(address, &host, &port, &err)) return std::unexpected(Error(err));
  return dialerForRequest(host)->Dial(network, address);
}

std::expected<std::shared_ptr<Dialer>, Error> FromURL(URL* u, std::shared_ptr<Dialer> forward) {
  if (!u || u->host.empty() || u->scheme.empty()) return std::unexpected(Error("proxy: invalid URL"));
  std::string user, password;
  if (u->hasUser) {
    user = u->user;
    if (u->hasPassword) password = u->password;
  }
  std::string port = u->Port();
  if (port.empty()) {
    std::string joined = JoinHostPort(u->Hostname(), "1080");
    std::string h, p, err;
    // Splitting the joined text again proves that the host still forms a valid address once the
    // default port is added.
    if (!SplitHostPort(joined, &h, &p, &err) || u->Hostname().empty())
      return std::unexpected(Error("proxy: invalid Host " + u->host));
    u->host = joined;
  } else {
    int pn = ParsePort(port);
    if (pn < 1) return std::unexpected(Error("proxy: invalid port in " + u->host));
  }
  if (u->scheme == "socks5" || u->scheme == "socks")
    return std::make_shared<socks5>(user, password, u->host, std::move(forward));
  return std::unexpected(Error("proxy: unknown scheme: " + u->scheme));
}

std::shared_ptr<Dialer> FromEnvironment() {
  auto direct = DirectDialer();
  // The first variable that yields a usable dialer wins. One that is empty, unparsable or has a
  // scheme FromURL rejects is passed over for the next.
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string v = GetEnv(name);
    if (v.empty()) continue;
    if (v.find("://") == std::string::npos) v = "socks://" + v;
    auto u = ParseProxyURL(v);
    if (!u) continue;
    auto d = FromURL(&*u, direct);
    if (!d) continue;
    std::string noProxy = GetEnv("NO_PROXY");
    if (noProxy.empty()) noProxy = GetEnv("no_proxy");
    if (noProxy.empty()) return *d;
    auto ph = std::make_shared<PerHost>(*d, direct);
    ph->AddFromString(noProxy);
    return ph;
  }
  // The same pointer DirectDialer gave, unwrapped: NetSetup compares it with its own to learn that
  // no proxy was chosen.
  return direct;
}

}  // namespace twa::xnet
