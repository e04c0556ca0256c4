// The key of a tracked connection: its client and its server endpoint,
// compared in full. The hash only chooses a table bucket; two keys are the
// same connection only when every address word, both ports and the family
// are equal.
#pragma once

#include <cstdint>
#include <string>

#include "base/format.h"
#include "pcap/netaddr.h"
#include "pcap/packet.h"

namespace twa::sniffer {

// One endpoint in the packet's address words (first wire byte in the low
// bits; IPv4 in word 0 with words 1..3 zero). The family is part of the
// endpoint: 10.0.0.1 and the IPv6 address a00:1:: have the same words.
struct Endpoint {
  uint32_t addr[4] = {0, 0, 0, 0};
  uint16_t port = 0;
  bool v4 = true;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

  static Endpoint Src(const pcap::TcpPacket& p) {
    return {{p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3}, p.Source, p.IsIPv4};
  }
  static Endpoint Dst(const pcap::TcpPacket& p) {
    return {{p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3}, p.Dest, p.IsIPv4};
  }
  // A bound endpoint; IPv4-mapped addresses are IPv4 (packets carry them so).
  static Endpoint Of(const pcap::TCPAddr& a);

  // "a.b.c.d:port" or "[v6]:port".
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

struct tcpConnectionKey {
  Endpoint client;
  Endpoint server;

  friend bool operator==(const tcpConnectionKey&, const tcpConnectionKey&) = default;

  // Mixes every field with a per-table seed, so that addresses chosen to
  // collide in one process do not collide in another.
  uint64_t Hash(uint64_t seed) const {
    uint64_t h = mix(seed, uint64_t{client.addr[0]} | uint64_t{server.addr[0]} << 32);
    h = mix(h, uint64_t{client.port} | uint64_t{server.port} << 16 | uint64_t{client.v4} << 32 |
                   uint64_t{server.v4} << 33);
    if (!client.v4 || !server.v4) {
      for (int i = 1; i < 4; ++i) {
        h = mix(h, uint64_t{client.addr[i]} | uint64_t{server.addr[i]} << 32);
      }
    }
    return h;
  }

  // "client->server".
  void FormatTo(std::string& out, const FmtSpec& spec) const;

 private:
  static uint64_t mix(uint64_t h, uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  }
};

}  // namespace twa::sniffer
