// Builds request streams of crafted packets for the reader and state tests.
#pragma once

#include <deque>
#include <string>

#include "pcap/packet.h"
#include "sniffer/reader.h"

namespace twa::redis::testing {

// A command as a RESP array of bulk strings.
inline std::string Cmd(std::initializer_list<std::string> words) {
  std::string s = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) s += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return s;
}

class StreamBuilder {
 public:
  // Client 127.0.0.1:port.
  explicit StreamBuilder(uint16_t port = 40000) : port_(port) {}

  // Appends a packet with the next contiguous Seq (plus gap) and the given
  // AckSeq (default: the same as the previous packet).
  StreamBuilder& Add(std::string bytes, uint32_t gap = 0, int64_t ack = -1) {
    bufs_.push_back(std::move(bytes));
    const std::string& b = bufs_.back();
    pcap::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = 0x0100007f;  // 127.0.0.1, first byte in the low bits
    p.DstAddr0 = 0x0100007f;
    p.Source = port_;
    p.Dest = 6379;
    p.Seq = seq_ + gap;
    if (ack >= 0) ack_ = static_cast<uint32_t>(ack);
    p.AckSeq = ack_;
    p.Saved = true;
    p.IsRequest = true;
    p.Timestamp = t_;
    p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    seq_ = p.Seq + static_cast<uint32_t>(b.size());
    stream_.packets.push_back(p);
    return *this;
  }
  // Capture time of the packets added from now on (default: unset).
  StreamBuilder& At(pcap::PacketTime t) {
    t_ = t;
    return *this;
  }
  // Each byte of s as its own packet.
  StreamBuilder& AddBytewise(const std::string& s) {
    for (char c : s) Add(std::string(1, c));
    return *this;
  }

  sniffer::tcpStream& Stream() { return stream_; }

 private:
  std::deque<std::string> bufs_;  // stable addresses for the payload views
  sniffer::tcpStream stream_;
  uint16_t port_;
  uint32_t seq_ = 1000;
  uint32_t ack_ = 1;
  pcap::PacketTime t_{};
};

}  // namespace twa::redis::testing
