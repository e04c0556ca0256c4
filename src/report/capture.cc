/*
 * Feeds TCP packets of one binding, from capture files or live devices, to the sniffer's
 * connection handlers, and gathers facts about what was read. Open does the work that can fail
 * early: it resolves the binding, then either opens the devices or lists the endpoints of each
 * file; Run then captures and may be called once Open has succeeded. Packets pass through a
 * NotingSource, which counts and times them before the sniffer gets them. Stop and Facts may be
 * called while Run is at work: mu_ guards the facts and the stop bookkeeping, while the packet
 * count and the stop flag are atomics.
 */
#include "report/capture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "host/bindings.h"
#include "pcap/handle.h"
#include "sniffer/filter.h"
#include "sniffer/sniffer.h"

namespace twa::report {
namespace {

// Connections tracked at once; past this the least recently used is let go.
constexpr uint32_t kMaxConn = 65536;
// Live capture: the kernel buffer and the snapshot length.
constexpr int kLiveBufferBytes = 16 << 20;
constexpr int kLiveSnapLen = 262144;
// The read time-out: the kernel hands over a partly filled buffer block
// after this long. A stop waits a few of them, and then until the packets
// the kernel held at the stop have been read (a slow reader may be seconds
// behind), so that what was captured before it is still counted.
constexpr int kLiveTimeoutMs = 100;
constexpr auto kLiveDrain = std::chrono::milliseconds(3 * kLiveTimeoutMs);
// Upper bound on the wait for a slow reader: past it Stop ends the capture even if packets from
// before the stop are still coming.
constexpr auto kLiveDrainMax = std::chrono::seconds(10);
// Ports listed in the "ports seen" hint.
constexpr size_t kPortsShown = 12;

// A packet source that notes every packet it hands on.
class NotingSource : public pcap::TcpPacketGenerator {
 public:
  NotingSource(std::shared_ptr<pcap::Pcap> p, std::function<void(const pcap::TcpPacket&)> note)
      : inner_(std::move(p)), note_(std::move(note)) {}
  void BreakLoop() override { inner_.BreakLoop(); }
  void Close() override { inner_.Close(); }
  int Datalink() override { return inner_.Datalink(); }
  std::expected<pcap::Stat, Error> GetStats() override { return inner_.GetStats(); }
  void LoopWithCallbackAllocless(int count, pcap::PacketCallback cb) override {
    // The note comes before the callback, so a packet is counted even if its handling ends the
    // loop. The callback's result is passed on unchanged, which leaves the decision about the loop
    // with the sniffer.
    inner_.LoopWithCallbackAllocless(count, [this, cb = std::move(cb)](pcap::TcpPacket& p) {
      note_(p);
      return cb(p);
    });
  }
  std::expected<int, Error> Setfilter(const std::string& e) override { return inner_.Setfilter(e); }

 private:
  pcap::LibpcapTcpPacketGenerator inner_;
  std::function<void(const pcap::TcpPacket&)> note_;
};

uint64_t DecodeFailures(const pcap::Pcap& p) {
  uint64_t n = 0;
  // Status 0 is left out of the sum; the count starts at 1.
  for (int c = 1; c < pcap::kPktDecodeStatusCount; ++c) {
    n += p.DecodeFailures(static_cast<pcap::PktDecodeStatus>(c));
  }
  return n;
}

// Opens a capture file with the errors a person can act on.
std::expected<std::shared_ptr<pcap::Pcap>, Error> OpenFile(const std::string& file) {
  // The file is opened once by hand only to get errno's reason, such as a missing file or a denied
  // read. What fails after that is reported as a matter of the file's format.
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return std::unexpected(Errorf("cannot read %s: %s", file, std::strerror(errno)));
  }
  auto p = pcap::Pcap::OpenOffline(file);
  if (!p)
    return std::unexpected(Errorf("%s is not a capture file (%s)", file, p.error().Message()));
  return *p;
}

// Runs fn over every TCP packet of a file that passes the filter; on
// Ethernet also behind tags, as the capture itself takes them.
Error ScanFile(const std::string& file, const std::string& filter,
               const std::function<void(const pcap::TcpPacket&)>& fn) {
  auto p = OpenFile(file);
  if (!p) return p.error();
  const std::string f = (*p)->Datalink() == pcap::kDltEthernet
                            ? sniffer::vlanTerms(filter, sniffer::kDefaultVlanLevel, 0)
                            : filter;
  if (auto n = (*p)->Setfilter(f); !n) {
    (*p)->Close();
    return n.error();
  }
  (*p)->LoopWithCallbackAllocless(0, [&](pcap::TcpPacket& pk) {
    fn(pk);
    return false;
  });
  (*p)->Close();
  return {};
}

// An address from a packet's address words (first wire byte in the low bits).
pcap::IP IPOf(bool isIPv4, std::array<uint32_t, 4> w) {
  uint8_t b[16];
  // Takes the bytes of each word from the low end up: w[0] = 0x0100007F gives 7F 00 00 01, which
  // is 127.0.0.1. For IPv4 just the first four bytes are used.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
  return isIPv4 ? pcap::IP::FromBytes4(b) : pcap::IP::FromBytes16(b);
}
pcap::IP SrcIP(const pcap::TcpPacket& p) {
  return IPOf(p.IsIPv4, {p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3});
}
pcap::IP DstIP(const pcap::TcpPacket& p) {
  return IPOf(p.IsIPv4, {p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3});
}

std::string Ports(const std::vector<int>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size() && i < kPortsShown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ports[i]);
  }
  if (ports.size() > kPortsShown) out += ", …";
  return out;
}

// Builds the message for a file without matching packets. It reads the whole file again for the
// hint; if that scan fails, the message simply goes without one.
Error NoPackets(const std::string& binding, const std::string& file) {
  auto ports = PortsSeen(file);
  if (!ports) return Errorf("no packets to or from %s in %s", binding, file);
  if (ports->empty())
    return Errorf("no packets to or from %s in %s; no TCP packets at all", binding, file);
  return Errorf("no packets to or from %s in %s; ports seen: %s", binding, file, Ports(*ports));
}

}  // namespace

std::optional<std::vector<pcap::TCPAddr>> ParseBinding(const std::string& text) {
  // ":6379" stands for any address, as 0.0.0.0:6379 does.
  std::string list;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!item.empty() && item.front() == ':') item = "0.0.0.0" + item;
    if (!list.empty()) list += ',';
    list += item;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto b = host::ParseBindings(list, true);
  if (!b || !b->ns.empty()) return std::nullopt;
  std::vector<pcap::TCPAddr> out;
  for (const auto& s : b->bind) {
    // The last colon splits off the port, since an IPv6 address has colons of its own:
    // "[::1]:6379" gives "[::1]", and without its brackets "::1".
    size_t colon = s.rfind(':');
    std::string h = s.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    auto ip = pcap::IP::Parse(h);
    if (!ip) return std::nullopt;
    pcap::TCPAddr a{*ip, std::atoi(s.c_str() + colon + 1)};
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// Guesses the server ports of a file, in ascending order without duplicates. An opening SYN goes
// to the server and the SYN with ACK comes from it, so handshakes tell the port for certain. The
// lower port of each packet (6379 for 51000 to 6379) serves only when the file has no handshake at
// all; one handshake is enough to drop those guesses.
std::expected<std::vector<int>, Error> PortsSeen(const std::string& file) {
  std::set<int> handshake, lower;
  Error err = ScanFile(file, "tcp", [&](const pcap::TcpPacket& p) {
    const bool syn = p.Flags & pcap::TCP_SYN, ack = p.Flags & pcap::TCP_ACK;
    if (syn && !ack) handshake.insert(p.Dest);
    if (syn && ack) handshake.insert(p.Source);
    lower.insert(std::min(p.Source, p.Dest));
  });
  if (err) return std::unexpected(err);
  const auto& s = handshake.empty() ? lower : handshake;
  return std::vector<int>(s.begin(), s.end());
}

struct Capture::FileSource {
  std::string path;
  std::vector<pcap::TCPAddr> binds;  // concrete endpoints seen in this file
};

// Both vectors are filled together, one entry per device. The handles are kept so that their
// decode failures can be read after the sniffers have ended.
struct Capture::Live {
  std::vector<std::shared_ptr<sniffer::TcpConnectionSniffer>> sniffers;
  std::vector<std::shared_ptr<pcap::Pcap>> handles;
};

// Defined here because destroying the members needs FileSource and Live as complete types.
Capture::~Capture() = default;

std::expected<std::unique_ptr<Capture>, Error> Capture::Open(
    const CaptureSpec& spec, sniffer::TcpConnectionHandlerFactory factory) {
  std::unique_ptr<Capture> c(new Capture());
  c->spec_ = spec;
  c->factory_ = std::move(factory);
  auto binds = ParseBinding(spec.binding);
  if (!binds) return std::unexpected(Errorf("invalid binding %q", spec.binding));

  if (spec.files.empty()) {
    c->live_ = std::make_unique<Live>();
    Error err = c->openLive();
    if (err) return std::unexpected(err);
    return c;
  }

  for (const auto& path : spec.files) {
    // Opened and closed again at once, so that an unreadable file fails Open before any file is
    // captured.
    auto p = OpenFile(path);
    if (!p) return std::unexpected(p.error());
    (*p)->Close();
    FileSource f{path, {}};
    // Unspecified addresses become every address the file shows on that port.
    std::set<int> anyPorts;
    for (const auto& b : *binds) {
      if (b.Addr.IsUnspecified()) {
        anyPorts.insert(b.Port);
      } else {
        f.binds.push_back(b);
      }
    }
    if (!anyPorts.empty()) {
      std::string filter;
      for (int port : anyPorts) {
        if (!filter.empty()) filter += " or ";
        filter += "tcp port " + std::to_string(port);
      }
      std::set<std::string> seen;
      // Starts with the endpoints given explicitly, so that one also covered by an unspecified
      // address is not listed twice.
      for (const auto& b : f.binds) seen.insert(b.String());
      Error err = ScanFile(path, filter, [&](const pcap::TcpPacket& pk) {
        for (auto [ip, port] : {std::pair(SrcIP(pk), pk.Source), std::pair(DstIP(pk), pk.Dest)}) {
          if (!anyPorts.contains(port)) continue;
          pcap::TCPAddr a{ip, port};
          if (seen.insert(a.String()).second) f.binds.push_back(a);
        }
      });
      if (err) return std::unexpected(Errorf("%s: %s", path, err.Message()));
    }
    c->files_.push_back(std::move(f));
  }
  return c;
}

void Capture::note(const pcap::TcpPacket& p) {
  packets_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> l(mu_);
  // A default PacketTime means no packet yet. Minimum and maximum are taken because several
  // devices may note packets out of time order.
  if (facts_.first == pcap::PacketTime{} || p.Timestamp < facts_.first) facts_.first = p.Timestamp;
  facts_.last = std::max(facts_.last, p.Timestamp);
}

Error Capture::Run() {
  if (live_) {
    std::vector<std::thread> extra;
    auto& sn = live_->sniffers;
    const auto start = std::chrono::system_clock::now();
    // All sniffers but the last get a thread; the last runs on the caller's. When it returns the
    // others are stopped too, and the totals are read only after the joins. openLive leaves at
    // least one sniffer, which back() relies on.
    for (size_t i = 0; i + 1 < sn.size(); ++i) {
      extra.emplace_back([s = sn[i]] { s->Run(kMaxConn); });
    }
    if (!stop_.load()) sn.back()->Run(kMaxConn);
    sniffer::StopAllSniffers();
    for (auto& t : extra) t.join();
    std::lock_guard<std::mutex> l(mu_);
    // A live capture spans the time it ran, traffic or not.
    facts_.first = std::chrono::time_point_cast<pcap::PacketTime::duration>(start);
    facts_.last =
        std::chrono::time_point_cast<pcap::PacketTime::duration>(std::chrono::system_clock::now());
    for (const auto& h : live_->handles) facts_.decodeErrors += DecodeFailures(*h);
    for (const auto& s : sn) facts_.encrypted += s->EncryptedConnections();
    return {};
  }
  std::vector<std::string> empty;
  for (const auto& f : files_) {
    if (stop_.load()) break;
    // The count runs on across files, so only the difference shows whether this file had packets.
    const uint64_t before = Packets();
    Error err = runFile(f);
    if (err) return err;
    {
      std::lock_guard<std::mutex> l(mu_);
      facts_.sources.push_back(f.path);
    }
    // After a stop the file may have been cut short, so its lack of packets says nothing.
    if (Packets() == before && !stop_.load()) {
      Error e = NoPackets(spec_.binding, f.path);
      empty.push_back(e.Message());
    }
  }
  // Files without packets are an error only if no file had any; otherwise their messages become
  // warnings.
  if (!empty.empty() && Packets() == 0) {
    std::string all;
    for (const auto& e : empty) all += (all.empty() ? "" : "\n") + e;
    return Error(all);
  }
  std::lock_guard<std::mutex> l(mu_);
  facts_.warnings = std::move(empty);
  return {};
}

Error Capture::runFile(const FileSource& f) {
  // No endpoint of the binding occurs in the file. Success is returned, and Run sees the unchanged
  // count and reports the file as empty.
  if (f.binds.empty()) return {};
  auto p = OpenFile(f.path);
  if (!p) return p.error();
  auto handle = *p;
  auto source =
      std::make_shared<NotingSource>(handle, [this](const pcap::TcpPacket& pk) { note(pk); });
  sniffer::Netdevice dev;
  dev.Name = f.path;
  dev.Binds = f.binds;
  sniffer::CaptureSettings s;
  s.supportIPv6 = true;
  s.handlerFactory = factory_;
  auto sn = sniffer::setup(source, dev, s);
  if (!sn) return Errorf("%s: %s", f.path, sn.error().Message());
  (*sn)->SetSyncMode(sniffer::CapSyncModeSync);
  if (!stop_.load()) (*sn)->Run(kMaxConn);
  std::lock_guard<std::mutex> l(mu_);
  facts_.decodeErrors += DecodeFailures(*handle);
  facts_.encrypted += (*sn)->EncryptedConnections();
  return {};
}

// Opens every device the binding is seen on; Run captures on them.
Error Capture::openLive() {
  auto devices = sniffer::GetCaptureDevices(spec_.device, spec_.binding, true, true);
  // Devices that failed or do not carry the binding are dropped without a message; an error arises
  // only if none is left.
  std::erase_if(devices, [](const sniffer::Netdevice& d) { return d.Err || d.Binds.empty(); });
  if (devices.empty()) {
    if (!spec_.device.empty()) {
      return Errorf("binding %s matches no address of device %s", spec_.binding, spec_.device);
    }
    return Errorf("no device sees %s", spec_.binding);
  }
  // Opens the device and installs its filter: the sniffer and its handle.
  struct Opened {
    std::shared_ptr<sniffer::TcpConnectionSniffer> sniffer;
    std::shared_ptr<pcap::Pcap> handle;
  };
  auto open = [this](const sniffer::Netdevice& dev,
                     bool ipv6) -> std::expected<Opened, sniffer::SnifferError> {
    auto h = sniffer::CustomPcapOpenLive(dev.Name, kLiveBufferBytes, kLiveSnapLen, false,
                                         kLiveTimeoutMs);
    if (!h) {
      std::string why = h.error().Message();
      // Without its first letter the word matches "Permission" and "permission" alike.
      if (why.find("ermission") != std::string::npos ||
          why.find("not permitted") != std::string::npos) {
        why += " (capturing live needs root, or the CAP_NET_RAW and CAP_NET_ADMIN capabilities)";
      }
      return std::unexpected(sniffer::SnifferError{Error(why)});
    }
    sniffer::CaptureSettings s;
    s.supportIPv6 = ipv6;
    s.handlerFactory = factory_;
    auto source =
        std::make_shared<NotingSource>(*h, [this](const pcap::TcpPacket& pk) { note(pk); });
    auto sn = sniffer::setup(source, dev, s);
    if (!sn) return std::unexpected(sn.error());
    return Opened{*sn, *h};
  };
  for (const auto& dev : devices) {
    auto sn = open(dev, true);
    if (!sn && sn.error().IPv6issue) {
      // This libpcap cannot filter IPv6 here: capture IPv4 alone.
      sniffer::Netdevice v4 = dev;
      std::erase_if(v4.Binds, [](const pcap::TCPAddr& a) { return !a.Addr.Is4(); });
      // With no IPv4 address left there is no second try, and the first error stands and is
      // reported below.
      if (!v4.Binds.empty()) sn = open(v4, false);
    }
    if (!sn) return Errorf("cannot capture on %s: %s", dev.Name, sn.error().Message());
    sn->sniffer->SetSyncMode(sniffer::CapSyncModeSync);
    live_->sniffers.push_back(sn->sniffer);
    live_->handles.push_back(sn->handle);
    std::lock_guard<std::mutex> l(mu_);
    facts_.sources.push_back("device " + dev.Name);
  }
  return {};
}

// A live capture needs repeated calls: the first records the moment and returns, as no time has
// passed yet. Called every 100 ms, it keeps returning until 300 ms, then for as long as the count
// grew since the previous call and the newest packet predates the stop. If the count goes from
// 5000 to 5200 at 400 ms and stays there at 500 ms, the latter call ends the capture. For files
// the first call does. It locks mu_, which note also takes, so it must not be called from a signal
// handler.
void Capture::Stop() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> l(mu_);
    const uint64_t seen = Packets();
    if (!stop_.exchange(true)) {
      stopFrom_ = now;
      stopWall_ = std::chrono::time_point_cast<pcap::PacketTime::duration>(
          std::chrono::system_clock::now());
      stopSeen_ = seen;
    }
    if (live_) {
      // Read on while packets from before the stop keep coming.
      const bool behind = seen != stopSeen_ && facts_.last < stopWall_;
      stopSeen_ = seen;
      const auto waited = now - stopFrom_;
      if (waited < kLiveDrain || (behind && waited < kLiveDrainMax)) return;
    }
  }
  sniffer::StopAllSniffers();
}

// During a live run the times are those of packets, and decode errors and encrypted connections
// are still missing: Run fills them in at its end. For files they grow after each file.
CaptureFacts Capture::Facts() const {
  std::lock_guard<std::mutex> l(mu_);
  CaptureFacts f = facts_;
  f.packets = Packets();
  return f;
}

}  // namespace twa::report
