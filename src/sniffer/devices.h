// Capture devices and their server endpoints: which devices to capture on,
// and the binding list (address:port strings, possibly the unspecified
// address) resolved against each device's own addresses.
//
// The host's network facts (libpcap's device list, the OS interface list)
// come through HostNet, so tests can present any set of devices; nullptr
// means the real host.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "pcap/handle.h"
#include "pcap/netaddr.h"

namespace twa::sniffer {

// One capture device with the concrete server endpoints to capture on it.
struct Netdevice {
  std::string Name;
  std::vector<pcap::TCPAddr> Binds;
  bool IsLoopback = false;
  Error Err;

  // The port shared by all Binds; -1 if they differ or there are none.
  int Port() const;
  // "name(Error IsLoopback a:p | [v6]:p)".
  std::string String() const;
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

// One interface of the operating system's own list.
struct NetInterface {
  std::string Name;
  uint32_t Flags = 0;              // pcap::Flag* bits
  std::vector<std::string> Addrs;  // "ip/prefix", in the system's order
};

class HostNet {
 public:
  virtual ~HostNet() = default;
  // libpcap's capture devices (pcap::FindAllDevs).
  virtual std::expected<std::vector<pcap::Interface>, Error> PcapDevices() const = 0;
  // The OS interface list.
  virtual std::expected<std::vector<NetInterface>, Error> Interfaces() const = 0;
};

// The real host: libpcap and getifaddrs.
const HostNet& SystemHostNet();

// Names of the devices to capture on, in libpcap's order: devices that are
// up, not the pseudo-device "any". Errors "Cannot list network interfaces: %v"
// and "No valid network interfaces detected".
std::expected<std::vector<std::string>, Error> NetworkDevices(const HostNet* net = nullptr);

// The devices with their endpoints. captureDevice, when non-empty, is the
// only device; loopback devices also get every other device's endpoints.
std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice,
                                         const std::string& bindingList, bool supportIPv6,
                                         bool quiet, const HostNet* net = nullptr);

// Resolves the comma-separated binding list against one device's addresses.
// "TWtestDEV" stands for a device with 127.0.0.1 and ::1 (capture files);
// "any" for all addresses of the host.
Netdevice DenormalizeBindings(const std::string& bindingList, bool supportIPv6, bool quiet,
                              const std::string& deviceName, const HostNet* net = nullptr);

// Global unicast addresses (IPv6 ones only with supportIPv6) of the OS
// interfaces whose name matches the regular expression anywhere, once each.
std::vector<pcap::IP> SniffableDeviceIPs(const std::string& nameExpression, bool supportIPv6,
                                         const HostNet* net = nullptr);

// Expands "interfaceRegex:port" entries (comma-separated) into address:port
// texts ("[v6]:port" for IPv6), once each in first-seen order, from the
// addresses SniffableDeviceIPs finds. An entry without both parts, or with a
// port outside 1..65534, adds nothing; the call then logs a warning instead of
// its informational line.
std::vector<std::string> parseIfaceBinding(const std::string& text, bool supportIPv6,
                                           const HostNet* net = nullptr);

// The addresses of a device that can carry monitored traffic, and whether
// the device is a loopback device.
struct SniffableAddrs {
  std::vector<pcap::IP> addrs;
  bool isLoopback = false;
};
SniffableAddrs sniffableAddrs(const std::string& deviceName, bool supportIPv6, bool quiet,
                              const HostNet& net);

// Writes the "IFlist/pcap:" and "IFlist/net:" overview lines.
void logInterfacesInfo(const HostNet& net);

}  // namespace twa::sniffer
