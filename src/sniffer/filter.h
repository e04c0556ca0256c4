// Capture filters and the constructors of sniffers over a live device or a
// capture file: open the source, compose and install the BPF filter for the
// device's endpoints, and hand the source to a TcpConnectionSniffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "pcap/handle.h"
#include "sniffer/devices.h"
#include "sniffer/reader.h"
#include "sniffer/sniffer.h"

namespace twa::sniffer {

// An error of a sniffer constructor. IPv6issue marks an ErrorIPv6issue: the
// filter could not be installed and the device had IPv6 endpoints, so the
// agent may retry without IPv6. The text is the wrapped error's.
struct SnifferError {
  Error Err;
  bool IPv6issue = false;

  const std::string& Message() const { return Err.Message(); }
  void FormatTo(std::string& out, const FmtSpec& spec) const { Err.FormatTo(out, spec); }
};
SnifferError ErrorIPv6issue(Error err);

using SnifferResult = std::expected<std::shared_ptr<TcpConnectionSniffer>, SnifferError>;

// vlan-level when no source set it: Ethernet filters then also take frames
// behind one or two 802.1Q/802.1ad tags.
inline constexpr int kVlanLevelUnset = -1;
inline constexpr int kDefaultVlanLevel = 2;

// The highest capture-subsampling the filter applies: tcp[1] is one byte of
// the client port, so 8 bits keep one connection in 256.
inline constexpr int kMaxSubsampling = 8;
// The subsampling a filter applies for a configured capture-subsampling.
inline int FilterSubsampling(uint64_t configured) {
  return static_cast<int>(std::min<uint64_t>(configured, kMaxSubsampling));
}

// The capture settings shared by the constructors.
struct CaptureSettings {
  int bufferSize = 0;  // capture-buflen, bytes
  int snapLen = 0;     // capture-snaplen
  int timeoutMs = 0;   // capture-timeout (at least 10 is used)
  bool supportIPv6 = false;
  int vlanLevel = kVlanLevelUnset;  // kVlanLevelUnset, or vlan-level as set
  int vlanId = 0;
  bool captureResponses = true;
  int subsampling = 0;                      // keep one connection in 2^n (by client port), n <= 8
  std::shared_ptr<Chan<Duration>> latency;  // SYN-to-first-response latencies; may be null
  TcpConnectionHandlerFactory handlerFactory;
  // The capture helper's whole environment beside PATH ("NAME=value"): it
  // never inherits the agent's, which may hold the API token.
  std::vector<std::string> helperEnv;
};

struct BPF {
  std::string filter;
  bool hasIPv6 = false;
};

// f, also behind up to levels VLAN tags (the first tag matching vlanId when
// it is non-zero); f itself when levels is 0 or the link is not Ethernet.
std::string vlanTerms(const std::string& f, int levels, int vlanId);

// The capture filter for a device's endpoints. VLAN terms only on Ethernet
// (data-link type 1); vlanLevel kVlanLevelUnset means kDefaultVlanLevel
// there, and nothing to say elsewhere.
std::expected<BPF, Error> composeBPF(int vlanLevel, int vlanId, int subsampling, int dataLinkType,
                                     const Netdevice& device);

// Installs the device's filter on the source and builds the sniffer; on
// failure closes the source.
SnifferResult setup(const std::shared_ptr<pcap::TcpPacketGenerator>& source,
                    const Netdevice& device, const CaptureSettings& settings);

// Create, buffer size, snapshot length, promiscuous mode (only when asked),
// read time-out (at least 10 ms), activate.
std::expected<std::shared_ptr<pcap::Pcap>, Error> CustomPcapOpenLive(const std::string& device,
                                                                     int bufferSize, int snapLen,
                                                                     bool promiscuous,
                                                                     int timeoutMs);

// A sniffer capturing live on the device.
SnifferResult NewTcpConnectionSniffer(const Netdevice& device, const CaptureSettings& settings);

// A sniffer reading a capture file, with the binding list resolved against
// the test device (127.0.0.1 and ::1).
SnifferResult NewTcpDumpSniffer(const std::string& file, const std::string& bindingList,
                                const CaptureSettings& settings);

}  // namespace twa::sniffer
