// A host with the devices a test wants: libpcap's raw list goes through the
// same capture-device rules as on the real host. Safe to change while a
// watchdog reads it from another thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sniffer/devices.h"

namespace twa::sniffer::testing {

class FakeHost : public HostNet {
 public:
  std::vector<pcap::RawDevice> raw;
  std::vector<NetInterface> ifs;
  Error pcapErr, netErr;

  std::expected<std::vector<pcap::Interface>, Error> PcapDevices() const override {
    std::lock_guard lk(mu_);
    if (pcapErr) return std::unexpected(pcapErr);
    return pcap::captureDevicesFrom(raw);
  }
  std::expected<std::vector<NetInterface>, Error> Interfaces() const override {
    std::lock_guard lk(mu_);
    if (netErr) return std::unexpected(netErr);
    return ifs;
  }

  void dev(std::string name, std::vector<const char*> addrs, bool loopback = false,
           bool up = true) {
    std::lock_guard lk(mu_);
    pcap::RawDevice d;
    d.name = std::move(name);
    d.loopback = loopback;
    d.up = up;
    d.running = up;
    for (const char* a : addrs) d.addresses.push_back(*pcap::IP::Parse(a));
    raw.push_back(std::move(d));
  }
  // Gives a listed device one more address.
  void addAddr(const std::string& name, const char* addr) {
    std::lock_guard lk(mu_);
    for (pcap::RawDevice& d : raw) {
      if (d.name == name) d.addresses.push_back(*pcap::IP::Parse(addr));
    }
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace twa::sniffer::testing
