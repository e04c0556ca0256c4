/*
 * Opens a live device or a capture file, composes a BPF filter from the device's endpoints,
 * installs it and returns a sniffer built on that source. Both public constructors open their own
 * kind of handle and then meet in setup, which calls composeBPF and, through it, vlanTerms. The
 * link type is read from the open source, so opening has to come before composing. Failures travel
 * back as values, and a failed setup closes the source it was given.
 */
#include "sniffer/filter.h"

#include <unistd.h>

#include <algorithm>

#include "log/log.h"

namespace twa::sniffer {

SnifferError ErrorIPv6issue(Error err) { return SnifferError{std::move(err), true}; }

namespace {

constexpr const char* kProtocolsFile = "/etc/protocols";

std::string hostList(const std::vector<pcap::TCPAddr>& binds, const char* dir) {
  std::string s;
  for (size_t i = 0; i < binds.size(); i++) {
    if (i) s += " or ";
    AppendFormat(s, "%s host %s", dir, binds[i].Addr);
  }
  return s;
}

}  // namespace

// In libpcap, "vlan" shifts the decoding offsets for the rest of the expression, so the untagged
// test must come first and f is repeated after each "vlan". With levels 2 and vlanId 5 the result
// is "(f) or ((vlan 5) and (f)) or (vlan and (f))".
std::string vlanTerms(const std::string& f, int levels, int vlanId) {
  if (levels <= 0) return f;
  // Each "vlan" moves the following tests behind one more tag.
  const std::string inner = "(" + f + ")";
  std::string v = inner;
  for (int i = 0; i < levels; i++) {
    if (i == 0 && vlanId != 0) {
      AppendFormat(v, " or ((vlan %d) and %s)", vlanId, inner);
    } else {
      AppendFormat(v, " or (vlan and %s)", inner);
    }
  }
  return v;
}

std::expected<BPF, Error> composeBPF(int vlanLevel, int vlanId, int subsampling, int dataLinkType,
                                     const Netdevice& device) {
  // Without binds the filter would end in an empty "()", which does not parse, so this stops
  // before any text is built.
  if (device.Binds.empty() || device.Err) {
    return std::unexpected(Errorf("composeBPF error: %v", device));
  }
  // Negative values become 0 (no subsampling) and values above 8 become 8, which also bounds the
  // shift below. For n = 3 the mask is "&7": client port 50000 has low byte 80, and 80 & 7 = 0, so
  // that connection is kept.
  const int n = std::clamp(subsampling, 0, kMaxSubsampling);
  // With 8 bits, tcp[1]=0 already tests the whole byte.
  std::string mask = (n >= 1 && n <= 7) ? Format("&%d", (1 << n) - 1) : "";

  bool hasIPv6 = false;
  for (const pcap::TCPAddr& b : device.Binds) hasIPv6 |= !b.Addr.Is4();

  // "ip proto" matches IPv4 only, so one IPv6 endpoint is enough to need the plain "tcp" form.
  std::string f = hasIPv6 ? "tcp and (" : "ip proto \\tcp and (";
  const int port = device.Port();
  // The short form names the port once per direction. It needs one port common to all binds, and
  // no subsampling, because the tcp[] tests are added per IPv4 endpoint in the loop below.
  if (port != -1 && device.Binds.size() >= 2 && n == 0) {
    AppendFormat(f, "(dst port %d and (%s)) or (src port %d and (%s))", port,
                 hostList(device.Binds, "dst"), port, hostList(device.Binds, "src"));
  } else {
    // tcp[1] of a request and tcp[3] of a response are both the low byte of
    // the client's port: one connection in 2^n is kept, by client port.
    for (size_t i = 0; i < device.Binds.size(); i++) {
      const pcap::TCPAddr& b = device.Binds[i];
      if (i) f += " or ";
      if (b.Addr.Is4() && n > 0) {
        AppendFormat(f,
                     "(dst host %s and dst port %d and tcp[1]%s=0) or "
                     "(src host %s and src port %d and tcp[3]%s=0)",
                     b.Addr, b.Port, mask, b.Addr, b.Port, mask);
      } else {
        AppendFormat(f, "(dst host %s and dst port %d) or (src host %s and src port %d)", b.Addr,
                     b.Port, b.Addr, b.Port);
      }
    }
  }
  // The bracket must be closed before the VLAN step, which copies the whole expression.
  f += ")";

  if (vlanLevel == kVlanLevelUnset) {
    // An unset level on another link type stays silent, while an explicitly requested one is
    // logged below; the filter is left without VLAN terms in both cases.
    if (dataLinkType == pcap::kDltEthernet) f = vlanTerms(f, kDefaultVlanLevel, vlanId);
  } else if (vlanLevel > 0) {
    if (dataLinkType == pcap::kDltEthernet) {
      f = vlanTerms(f, vlanLevel, vlanId);
    } else {
      log::Println("Cannot support VLAN in", device.Name, "due to DLT:", dataLinkType,
                   "!= DLT_EN10MB");
    }
  } else if (dataLinkType == pcap::kDltEthernet) {
    log::Printf("[%s] vlan-level is %d: frames with VLAN tags are not captured", device.Name,
                vlanLevel);
  }
  return BPF{std::move(f), hasIPv6};
}

SnifferResult setup(const std::shared_ptr<pcap::TcpPacketGenerator>& source,
                    const Netdevice& device, const CaptureSettings& settings) {
  auto bpf = composeBPF(settings.vlanLevel, settings.vlanId, settings.subsampling,
                        source->Datalink(), device);
  if (!bpf) {
    source->Close();
    return std::unexpected(SnifferError{bpf.error()});
  }
  // A copy that the retry may rewrite, so the log and error texts show the filter last tried.
  std::string filter = bpf->filter;
  auto n = source->Setfilter(filter);
  if (!n && n.error().Message().find("unknown ip proto") != std::string::npos) {
    // Some libpcap builds do not know "ip proto \tcp"; the plain form is
    // equivalent. Every copy goes: VLAN terms repeat the filter.
    bool replaced = false;
    // The search restarts from the beginning each time, and it ends because "tcp" does not contain
    // the searched text. 13 is the length of that text with its single backslash.
    for (size_t at; (at = filter.find("ip proto \\tcp")) != std::string::npos; replaced = true) {
      filter.replace(at, 13, "tcp");
    }
    if (replaced) n = source->Setfilter(filter);
  }
  if (!n) {
    source->Close();
    std::string why = n.error().Message();
    // libpcap names protocols through /etc/protocols; minimal systems lack it
    // and the filter then fails with "expression rejects all packets".
    if (::access(kProtocolsFile, R_OK) != 0)
      why += Format(" (%s cannot be read, so protocol names such as tcp are unknown: install the netbase package)",
                    kProtocolsFile);
    Error err = Errorf("Error: setting filter [%s] on %s failed: %s", filter, device.Name, why);
    // The flag depends on the endpoints, not on the cause: any installation failure with an IPv6
    // bind is marked.
    if (bpf->hasIPv6) return std::unexpected(ErrorIPv6issue(err));
    return std::unexpected(SnifferError{err});
  }
  log::Printf("[%s] Applying filter [%d]: %s", device.Name, *n, filter);
  // The max comes before the cast because -1 as uint64_t would be huge and be capped to 8 instead
  // of 0. The result equals the n that composeBPF used.
  if (const int bits = FilterSubsampling(static_cast<uint64_t>(std::max(settings.subsampling, 0)));
      bits > 0 && bpf->hasIPv6) {
    // The filter cannot test the client port behind an IPv6 header.
    log::Warnf(
        "[%s] IPv6 endpoints are not subsampled: with subsample-scaling their counts are "
        "multiplied by %d all the same",
        device.Name, 1 << bits);
  }

  auto s = TcpConnectionSniffer::New(device.Name, source, device.Binds, settings.handlerFactory);
  s->supportIPv6 = settings.supportIPv6;
  s->captureResponses = settings.captureResponses;
  s->synResponseChan = settings.latency;
  return s;
}

// libpcap accepts these options only on a handle that is not yet activated, so Activate comes
// last. Once the handle exists, each failing step goes through fail, which logs, closes the handle
// and returns the error.
std::expected<std::shared_ptr<pcap::Pcap>, Error> CustomPcapOpenLive(const std::string& device,
                                                                     int bufferSize, int snapLen,
                                                                     bool promiscuous,
                                                                     int timeoutMs) {
  auto created = pcap::Pcap::Create(device);
  if (!created) {
    log::Warnln("Create failed:", created.error());
    return std::unexpected(created.error());
  }
  std::shared_ptr<pcap::Pcap> p = *created;
  auto fail = [&](const char* what,
                  const Error& err) -> std::expected<std::shared_ptr<pcap::Pcap>, Error> {
    log::Warnln(what, err);
    p->Close();
    return std::unexpected(err);
  };
  if (Error err = p->SetBufferSize(bufferSize)) return fail("SetBufferSize failed:", err);
  if (Error err = p->SetSnaplen(snapLen)) return fail("SetSnaplen failed:", err);
  if (promiscuous) {
    if (Error err = p->SetPromisc(true)) return fail("SetPromisc failed:", err);
  }
  // A timeout of 0 or a negative one also becomes 10 ms.
  if (Error err = p->SetTimeout(std::max(timeoutMs, 10))) return fail("SetTimeout failed:", err);
  if (Error err = p->Activate()) return fail("Activate failed:", err);
  return p;
}

SnifferResult NewTcpConnectionSniffer(const Netdevice& device, const CaptureSettings& settings) {
  auto p = CustomPcapOpenLive(device.Name, settings.bufferSize, settings.snapLen, false,
                              settings.timeoutMs);
  if (!p) {
    return std::unexpected(
        SnifferError{Errorf("Openlive(%s) failed: %s", device.Name, p.error().Message())});
  }
  return setup(std::make_shared<pcap::LibpcapTcpPacketGenerator>(*p), device, settings);
}

SnifferResult NewTcpDumpSniffer(const std::string& file, const std::string& bindingList,
                                const CaptureSettings& settings) {
  auto p = pcap::Pcap::OpenOffline(file);
  if (!p) {
    return std::unexpected(
        SnifferError{Errorf("OpenOffline(%s,nil) failed: %s", file, p.error().Message())});
  }
  // A capture file stands for traffic on the loopback addresses.
  Netdevice dev = DenormalizeBindings(bindingList, settings.supportIPv6, true, "TWtestDEV");
  // Binding errors are not checked here: composeBPF rejects a device with Err set or without
  // binds, and setup then closes the file.
  return setup(std::make_shared<pcap::LibpcapTcpPacketGenerator>(*p), dev, settings);
}

}  // namespace twa::sniffer
