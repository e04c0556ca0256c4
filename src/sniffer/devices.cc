/*
 * Works out which devices to capture on and which address and port endpoints to look for on each.
 * GetCaptureDevices takes one named device or the list from NetworkDevices, runs
 * DenormalizeBindings on each, and then copies the other devices' endpoints to the loopback
 * devices. DenormalizeBindings resolves the listen addresses and replaces wildcard ones with the
 * addresses the device has. Separately, parseIfaceBinding turns interface patterns with ports into
 * binding texts. Host data comes through a HostNet, where null stands for the real system, and the
 * once flags here are shared by the whole process.
 */
#include "sniffer/devices.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "log/log.h"

namespace twa::sniffer {

using pcap::IP;
using pcap::TCPAddr;

// --- Netdevice ---------------------------------------------------------------

int Netdevice::Port() const {
  // One port is reported only when every endpoint agrees on it. With no endpoints, or with 3306
  // and 3307 mixed, the result is -1, so callers must treat -1 as "no single port".
  if (Binds.empty()) return -1;
  for (const TCPAddr& b : Binds) {
    if (b.Port != Binds[0].Port) return -1;
  }
  return Binds[0].Port;
}

std::string Netdevice::String() const {
  std::string s;
  FormatTo(s, FmtSpec{});
  return s;
}

void Netdevice::FormatTo(std::string& out, const FmtSpec&) const {
  std::string flags;
  if (Err) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::string binds;
  for (size_t i = 0; i < Binds.size(); i++) {
    if (i) binds += " | ";
    binds += Binds[i].String();
  }
  AppendFormat(out, "%s(%s%s)", Name, flags, binds);
}

// --- the real host -------------------------------------------------------------

namespace {

int prefixLen(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* b;
  size_t n;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += __builtin_popcount(b[i]);
  return bits;
}

// Holds no state, which is why one constant instance can serve every caller.
class systemHostNet : public HostNet {
 public:
  std::expected<std::vector<pcap::Interface>, Error> PcapDevices() const override {
    return pcap::FindAllDevs();
  }

  std::expected<std::vector<NetInterface>, Error> Interfaces() const override {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return std::unexpected(Errorf("getifaddrs: %s", strerror(errno)));
    std::vector<NetInterface> out;
    std::map<std::string, size_t> index;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      // getifaddrs returns an entry per address, so a name can recur. The index maps each name to
      // its position in out: the first entry creates the interface and sets its flags, and later
      // ones only add addresses. Positions are stored rather than pointers because out may
      // reallocate as it grows.
      auto [it, fresh] = index.emplace(a->ifa_name, out.size());
      if (fresh) {
        NetInterface ni;
        ni.Name = a->ifa_name;
        unsigned f = a->ifa_flags;
        // Translates the system's flag bits into the pcap ones, so that FlagsString can print both
        // interface lists in the same way.
        ni.Flags = (f & IFF_UP ? pcap::FlagUp : 0) | (f & IFF_BROADCAST ? pcap::FlagBroadcast : 0) |
                   (f & IFF_LOOPBACK ? pcap::FlagLoopback : 0) |
                   (f & IFF_POINTOPOINT ? pcap::FlagPointToPoint : 0) |
                   (f & IFF_MULTICAST ? pcap::FlagMulticast : 0) |
                   (f & IFF_RUNNING ? pcap::FlagRunning : 0);
        out.push_back(std::move(ni));
      }
      // This comes after the interface is recorded, so one without an address, or with only a
      // link-layer address, still appears in the result with an empty Addrs.
      if (!a->ifa_addr) continue;
      IP ip;
      if (a->ifa_addr->sa_family == AF_INET) {
        ip = IP::FromBytes4(reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        ip = IP::FromBytes16(reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr);
      } else {
        continue;
      }
      std::string text = ip.String();
      if (int bits = prefixLen(a->ifa_netmask); bits >= 0) text += "/" + std::to_string(bits);
      out[it->second].Addrs.push_back(std::move(text));
    }
    // Names and addresses have been copied into strings by now, so nothing in out points into the
    // freed list.
    freeifaddrs(all);
    return out;
  }
};

const HostNet& hostOr(const HostNet* net) { return net ? *net : SystemHostNet(); }

// The address part of "ip/prefix".
std::string_view addrPart(std::string_view a) { return a.substr(0, a.find('/')); }

}  // namespace

const HostNet& SystemHostNet() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads call at once. The returned reference stays valid until the program exits.
  static const systemHostNet host;
  return host;
}

// --- device listing --------------------------------------------------------------

std::expected<std::vector<std::string>, Error> NetworkDevices(const HostNet* net) {
  static std::once_flag once;
  std::call_once(once, [] { log::Printf("Using pcap package to list network interfaces"); });
  auto devs = hostOr(net).PcapDevices();
  if (!devs) return std::unexpected(Errorf("Cannot list network interfaces: %v", devs.error()));
  std::vector<std::string> names;
  for (const pcap::Interface& d : *devs) {
    // The capture devices of this host: up, and not the pseudo-device that
    // captures on all of them at once.
    bool monitored = (d.Flags & pcap::FlagUp) && d.Name != "any";
    log::Debugf("%s <Iface: %s> <Flags: %s> <Desc: %s> <Addrs: %v>",
                monitored ? "Monitoring" : "Ignoring", d.Name, pcap::FlagsString(d.Flags),
                d.Description, d.Addresses);
    if (monitored) names.push_back(d.Name);
  }
  // Finding nothing to monitor counts as an error, so a successful result holds at least one name.
  if (names.empty()) return std::unexpected(Error("No valid network interfaces detected"));
  return names;
}

// Logs the pcap view and the system view of the interfaces one after the other. They are queried
// independently, so a failure in one still leaves the other in the log, and neither outcome
// reaches the caller.
void logInterfacesInfo(const HostNet& net) {
  if (auto devs = net.PcapDevices(); !devs) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error());
  } else if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const pcap::Interface& d : *devs) {
      AppendFormat(line, " <Iface: %s Flags: %s Addrs: %v>", d.Name, pcap::FlagsString(d.Flags),
                   d.Addresses);
    }
    log::Printf("%s", line);
  }
  if (auto ifs = net.Interfaces(); !ifs) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", ifs.error());
  } else if (ifs->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const NetInterface& i : *ifs) {
      AppendFormat(line, " <Iface: %s Flags: %s Addrs: %v>", i.Name, pcap::FlagsString(i.Flags),
                   i.Addrs);
    }
    log::Printf("%s", line);
  }
}

std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice,
                                         const std::string& bindingList, bool supportIPv6,
                                         bool quiet, const HostNet* net) {
  const HostNet& host = hostOr(net);
  static std::once_flag once;
  // Runs once per process, so the log describes the host passed to the first call even if later
  // calls pass a different one.
  std::call_once(once, [&] { logInterfacesInfo(host); });

  std::vector<std::string> names;
  // A device named by the caller skips NetworkDevices and therefore its checks: it may be down,
  // and it may be "any". If the listing fails instead, names stays empty and the function returns
  // an empty vector without reporting the error.
  if (!captureDevice.empty()) {
    names.push_back(captureDevice);
  } else if (auto n = NetworkDevices(&host)) {
    names = std::move(*n);
  }
  std::vector<Netdevice> devs;
  for (const std::string& name : names) {
    Netdevice d = DenormalizeBindings(bindingList, supportIPv6, quiet, name, &host);
    // Only devices with Err set are dropped. A device without usable addresses comes back with no
    // Err and no Binds, so it stays in the list, and a loopback device in that state can still
    // gain endpoints below.
    if (!d.Err) devs.push_back(std::move(d));
  }

  // Traffic between local addresses is seen on the loopback device, so it
  // captures every endpoint of every other device as well.
  std::vector<TCPAddr> others;
  // Endpoints are compared by their text. The set removes repeats while the vector keeps the order
  // in which they were first found.
  std::set<std::string> seen;
  for (const Netdevice& d : devs) {
    if (d.IsLoopback || d.Err) continue;
    for (const TCPAddr& b : d.Binds) {
      if (seen.insert(b.String()).second) others.push_back(b);
    }
  }
  // Needs a second pass, because a loopback device may come first in devs and others is complete
  // only after every device has been visited. The device's own endpoints go into have first, so an
  // endpoint it already holds is not added again.
  for (Netdevice& d : devs) {
    if (!d.IsLoopback || d.Err) continue;
    std::set<std::string> have;
    for (const TCPAddr& b : d.Binds) have.insert(b.String());
    for (const TCPAddr& b : others) {
      if (have.insert(b.String()).second) d.Binds.push_back(b);
    }
  }
  return devs;
}

// Finds the device by exact name and returns the addresses worth matching in its traffic. An
// unknown device, a failed listing and a device without addresses all give an empty addrs, with
// the reason going only to the log unless quiet is set.
SniffableAddrs sniffableAddrs(const std::string& deviceName, bool supportIPv6, bool quiet,
                              const HostNet& net) {
  SniffableAddrs out;
  // Starts as an error and is replaced only on a match. A failed listing and a missing name thus
  // end in the same branch below.
  std::expected<pcap::Interface, Error> dev = std::unexpected(Error("EOF"));
  if (auto all = net.PcapDevices()) {
    for (pcap::Interface& i : *all) {
      if (i.Name == deviceName) {
        dev = std::move(i);
        break;
      }
    }
  }
  if (!dev) {
    if (!quiet) log::Printf("no iface matches %s", deviceName);
    return out;
  }
  if (dev->Addresses.empty()) {
    if (!quiet) log::Printf("iface %s has no addr", deviceName);
    return out;
  }
  // Set before the addresses are filtered, so the caller learns that this is a loopback device
  // even when no address survives.
  out.isLoopback = (dev->Flags & pcap::FlagLoopback) != 0;
  for (const IP& ip : dev->Addresses) {
    if (ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() || ip.IsMulticast() ||
        ip.IsUnspecified()) {
      std::string t = ip.String();
      if (out.isLoopback && (t == "0.0.0.0" || t.starts_with("169.254."))) {
        if (!quiet) log::Printf("iface %s will be used to sniff localhost", deviceName);
        out.addrs.push_back(IP::V4(127, 0, 0, 1));
        if (supportIPv6) out.addrs.push_back(*IP::Parse("::1"));
      }
      continue;
    }
    out.addrs.push_back(ip);
  }
  if (out.addrs.empty()) {
    if (!quiet) {
      log::Printf("iface %s does not have sniffable addresses: %v", deviceName, dev->Addresses);
    }
  } else if (!quiet) {
    log::Printf("iface %s has addr: %v", deviceName, out.addrs);
  }
  return out;
}

// --- bindings ------------------------------------------------------------------------

namespace {

// Keeps empty pieces: "a,,b" gives three strings and an empty text gives one empty string. At the
// last piece c is npos, so the length is huge and substr cuts it at the end of the text.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// A binding "host:port" or "[v6]:port" as an endpoint. An empty host stands
// for the unspecified IPv4 address, as in a listen address.
std::expected<TCPAddr, Error> resolveTCPAddr(const std::string& s) {
  std::string host, port;
  // Brackets separate the colons inside an IPv6 address from the one before the port. In
  // "[::1]:3306" close is 4, so host is "::1" and port starts at index 6.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos)
      return std::unexpected(Errorf("address %s: missing ']' in address", s));
    if (close + 1 >= s.size() || s[close + 1] != ':') {
      return std::unexpected(Errorf("address %s: missing port in address", s));
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    size_t c = s.rfind(':');
    if (c == std::string::npos)
      return std::unexpected(Errorf("address %s: missing port in address", s));
    host = s.substr(0, c);
    port = s.substr(c + 1);
    // Splitting at the last colon would quietly read "::1:3306" as host "::1". A colon left in the
    // host means an IPv6 address without brackets, which is refused as ambiguous.
    if (host.find(':') != std::string::npos) {
      return std::unexpected(Errorf("address %s: too many colons in address", s));
    }
  }
  if (port.empty()) return std::unexpected(Errorf("address %s: missing port in address", s));
  int portNum = -1;
  auto [pe, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  // The whole text must be consumed, so "3306x" is not numeric. It is then treated as a service
  // name and left for getaddrinfo to accept or reject.
  bool numeric = ec == std::errc() && pe == port.data() + port.size();
  if (numeric) {
    if (portNum < 0 || portNum > 65535)
      return std::unexpected(Errorf("address %s: invalid port", s));
    // A numeric port with an empty or literal host is answered here, without a resolver lookup.
    // Host names and service names continue to getaddrinfo, which may block.
    if (host.empty()) return TCPAddr{IP::V4(0, 0, 0, 0), portNum};
    if (auto ip = IP::Parse(host)) return TCPAddr{*ip, portNum};
  }
  if (host.empty()) host = "0.0.0.0";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(Errorf("lookup %s: %s", s, gai_strerror(rc)));
  // Prefer an IPv4 address, as a dual-stack lookup for "tcp" does.
  const addrinfo* pick = nullptr;
  // The first IPv4 result ends the search. The first IPv6 result is only remembered, and is used
  // if no IPv4 one follows.
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (!pick && a->ai_family == AF_INET6) pick = a;
  }
  std::expected<TCPAddr, Error> out = std::unexpected(Errorf("lookup %s: no address", s));
  if (pick && pick->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    out = TCPAddr{IP::FromBytes4(reinterpret_cast<const uint8_t*>(&in->sin_addr)),
                  ntohs(in->sin_port)};
  } else if (pick) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    out = TCPAddr{IP::FromBytes16(in6->sin6_addr.s6_addr), ntohs(in6->sin6_port)};
  }
  // pick points into this list, so the address and port must be copied into out before it is
  // freed.
  freeaddrinfo(res);
  return out;
}

}  // namespace

// Works in three steps: collect the device's addresses, note which IP families they cover, then
// resolve each binding and expand wildcards over those addresses. A binding that fails to resolve
// is logged and skipped without setting Err, so Binds may come back empty on a device that has no
// error.
Netdevice DenormalizeBindings(const std::string& bindingList, bool supportIPv6, bool quiet,
                              const std::string& deviceName, const HostNet* net) {
  const HostNet& host = hostOr(net);
  Netdevice dev;
  dev.Name = deviceName;
  if (!quiet) log::Printf("bindingscsv %s iface %s", bindingList, deviceName);
  std::vector<std::string> bindings = splitComma(bindingList);

  // The device's addresses, as text that may carry a "/prefix".
  std::vector<std::string> addrs;
  if (deviceName == "TWtestDEV") {
    addrs = {"127.0.0.1", "::1"};
    if (!quiet) log::Printf("testing device addr: %v", addrs);
  } else if (deviceName == "any") {
    auto ifs = host.Interfaces();
    if (ifs) {
      for (const NetInterface& i : *ifs) addrs.insert(addrs.end(), i.Addrs.begin(), i.Addrs.end());
    }
    if (!ifs || addrs.empty()) {
      std::string why = ifs ? "no addresses" : ifs.error().Message();
      dev.Err = Errorf("iface %s error retrieving addresses: %s", deviceName, why);
      if (!quiet) log::Warnf("%v", dev.Err);
      return dev;
    }
    if (!quiet) log::Printf("iface %s addresses: %v", deviceName, addrs);
  } else {
    SniffableAddrs sa = sniffableAddrs(deviceName, supportIPv6, quiet, host);
    dev.IsLoopback = sa.isLoopback;
    // Returns without Err, unlike the failures for "any" above, and that is what lets
    // GetCaptureDevices keep the device.
    if (sa.addrs.empty()) return dev;
    for (const IP& ip : sa.addrs) addrs.push_back(ip.String());
  }

  bool ipv4 = false, ipv6 = false;
  for (const std::string& a : addrs) {
    auto ip = IP::Parse(addrPart(a));
    if (!ip) continue;
    if (ip->Is4()) {
      ipv4 = true;
    } else {
      ipv6 = true;
      // An interface address of :: counts for both families, so IPv4 bindings are not skipped on
      // such a device.
      if (ip->IsUnspecified()) ipv4 = true;
    }
  }
  if (!ipv4 && !ipv6) {
    dev.Err = Errorf("iface %s does not support IPv4 nor IPv6", deviceName);
    if (!quiet) log::Printf("%v", dev.Err);
    return dev;
  }

  std::vector<TCPAddr> eps;
  for (const std::string& b : bindings) {
    auto r = resolveTCPAddr(b);
    if (!r) {
      if (!quiet) log::Warnf("Unable to resolve TCP address %s: %s", b, r.error().Message());
      continue;
    }
    TCPAddr ep = *r;
    bool asIPv4;
    if (ep.Addr.Is4()) {
      if (!ipv4) {
        if (!quiet) log::Println("ResolveTCPAddr", b, "=>", ep, "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      if (!quiet) log::Println("ResolveTCPAddr", b, "=>", ep, "(IPv4)");
      asIPv4 = true;
    } else if (supportIPv6 && ipv6) {
      if (!quiet) log::Println("ResolveTCPAddr", b, "=>", ep, "(IPv6)");
      asIPv4 = false;
    } else if (ep.Addr.IsUnspecified()) {
      TCPAddr v4{IP::V4(0, 0, 0, 0), ep.Port};
      if (!quiet) log::Println("ResolveTCPAddr", b, "=>", ep, "(IPv6) =>", v4, "(IPv4)");
      ep = v4;
      asIPv4 = true;
    } else {
      if (!quiet) log::Println("ResolveTCPAddr", b, "=>", ep, "(IPv6) -- skipping (specific IPv6)");
      continue;
    }

    // A specific address is taken as written, without checking that this device owns it. Only its
    // family has been compared with the device.
    if (!ep.Addr.IsUnspecified()) {
      if (!quiet) log::Debugf(asIPv4 ? "ip %s (IPv4)" : "ip %s (IPv6)", ep.Addr);
      eps.push_back(ep);
      continue;
    }
    if (!quiet) log::Debugln("tcpAddr IP IsUnspecified");
    for (const std::string& a : addrs) {
      auto ip = IP::Parse(addrPart(a));
      if (!ip) {
        if (!quiet) log::Debugln("if", a, "unable to parse");
        continue;
      }
      if (ip->Is4()) {
        if (!quiet) log::Debugln("if", a, "ip", *ip, "(IPv4)");
        eps.push_back({*ip, ep.Port});
      } else if (asIPv4) {
        if (!quiet) log::Debugln("if", a, "ip", *ip, "(IPv6) -- skipping (bind is IPv4)");
      } else if (supportIPv6) {
        if (!quiet) log::Debugln("if", a, "ip", *ip, "(IPv6)");
        eps.push_back({*ip, ep.Port});
      } else if (ip->IsUnspecified()) {
        IP zero = IP::V4(0, 0, 0, 0);
        if (!quiet) log::Debugln("if", a, "ip", *ip, "(IPv6) =>", zero, "(IPv4)");
        eps.push_back({zero, ep.Port});
      } else {
        if (!quiet) log::Debugln("if", a, "ip", *ip, "(IPv6) -- skipping");
      }
    }
  }

  // Keying by text removes duplicates, such as a wildcard and a specific binding that yield the
  // same endpoint, and makes the order of Binds independent of the order in the binding list. The
  // order is not numeric: port 10000 sorts before port 9000 on the same address.
  std::map<std::string, TCPAddr> sorted;  // by text, ascending bytes
  for (const TCPAddr& e : eps) sorted.emplace(e.String(), e);
  for (auto& [text, e] : sorted) {
    if (!quiet) log::Printf(e.Addr.Is4() ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    dev.Binds.push_back(e);
  }
  return dev;
}

// Collects addresses from every interface whose name matches the expression, in interface order
// and without repeats. An invalid expression or a failed interface listing gives an empty result;
// only the former is logged here.
std::vector<IP> SniffableDeviceIPs(const std::string& nameExpression, bool supportIPv6,
                                   const HostNet* net) {
  std::vector<IP> out;
  // RE2, like every other pattern of the agent: Go's syntax ((?i) and
  // friends) and matching in linear time.
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(nameExpression, opts);
  if (!re.ok()) {
    log::Warnf("invalid interface expression %q: %s", nameExpression, re.error());
    return out;
  }
  auto ifs = hostOr(net).Interfaces();
  if (!ifs) return out;
  std::set<std::string> seen;
  for (const NetInterface& i : *ifs) {
    // The match is unanchored, so "eth" also selects "veth0". An expression meant for one
    // interface needs ^ and $.
    if (!re2::RE2::PartialMatch(i.Name, re)) continue;
    for (const std::string& a : i.Addrs) {
      auto ip = IP::Parse(addrPart(a));
      if (!ip || !ip->IsGlobalUnicast()) continue;
      if (!ip->Is4() && !supportIPv6) continue;
      if (seen.insert(ip->String()).second) out.push_back(*ip);
    }
  }
  return out;
}

namespace {

// Returns a view into the caller's text, valid only as long as that text is. A blank input gives
// an empty view, which parseIfaceBinding treats as a missing part.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal port 1..65534; 0 when the text is anything else.
int ifaceBindingPort(std::string_view s) {
  // The five-character limit keeps the sum below at 99999 or less, so it cannot overflow. Signs
  // and inner spaces fail the digit test, and 65535 is rejected by the final range check.
  if (s.empty() || s.size() > 5) return 0;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65534 ? port : 0;
}

}  // namespace

// Reads comma-separated "expression:port" entries and returns a binding for each matching
// interface address, in the "host:port" or "[v6]:port" form that resolveTCPAddr reads. Commas are
// split first, so an expression cannot contain one.
std::vector<std::string> parseIfaceBinding(const std::string& text, bool supportIPv6,
                                           const HostNet* net) {
  std::vector<std::string> result;
  bool invalid = false;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // The last colon separates the port, so the expression itself may contain colons. When either
    // side is missing, expr and portText stay empty and the check below marks the entry invalid.
    size_t colon = entry.rfind(':');
    std::string_view expr, portText;
    if (colon != std::string_view::npos && colon != 0 && colon + 1 != entry.size()) {
      expr = trimSpace(entry.substr(0, colon));
      portText = trimSpace(entry.substr(colon + 1));
    }
    int port = ifaceBindingPort(portText);
    if (expr.empty() || port == 0) {
      // A malformed entry only sets the flag, and the remaining entries are still used. Empty text
      // or a trailing comma counts as malformed too, since each leaves an empty entry.
      invalid = true;
    } else {
      for (const IP& ip : SniffableDeviceIPs(std::string(expr), supportIPv6, net)) {
        std::string a = ip.String();
        std::string bind = a.find(':') != std::string::npos ? Format("[%s]:%d", a, port)
                                                            : Format("%s:%d", a, port);
        // Two entries can match the same interface with the same port, so each binding is looked
        // up before it is added. The linear search keeps the order of first appearance.
        if (std::find(result.begin(), result.end(), bind) == result.end())
          result.push_back(std::move(bind));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The flag affects only the log message. The caller receives the valid bindings either way and
  // cannot tell from the result that an entry was rejected.
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, result);
  }
  return result;
}

}  // namespace twa::sniffer
