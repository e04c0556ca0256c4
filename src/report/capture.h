// The capture side of the report: capture files one after another, or live
// devices, through the agent's sniffer, each connection decoded by the
// handlers of the given factory.
//
// Threads: Run captures on the calling thread (extra live devices on
// threads of their own); Stop and the counters may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "pcap/netaddr.h"
#include "pcap/packet.h"
#include "sniffer/reader.h"

namespace twa::report {

struct CaptureSpec {
  std::string binding;             // HOST:PORT[,HOST:PORT...]; an unspecified host is any address
  std::vector<std::string> files;  // capture files; live capture when empty
  std::string device;              // live: the device, or every device the binding is seen on
};

// What the capture itself tells.
struct CaptureFacts {
  std::vector<std::string> sources;
  pcap::PacketTime first{}, last{};  // first and last packet to or from the binding
  uint64_t packets = 0;
  uint64_t decodeErrors = 0;
  uint64_t encrypted = 0;  // connections that began with a TLS handshake
  std::vector<std::string> warnings;  // files with nothing to or from the binding
};

class Capture {
 public:
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Checks every file (it exists, it is a capture) or opens every device,
  // so that mistakes show before any work. Errors:
  //   "cannot read FILE: <reason>", "FILE is not a capture file (<libpcap's words>)",
  //   "invalid binding \"TEXT\"", "no packets to or from BINDING in FILE; ports seen: ...",
  //   "no device sees BINDING", the live capture's own errors.
  static std::expected<std::unique_ptr<Capture>, Error> Open(
      const CaptureSpec& spec, sniffer::TcpConnectionHandlerFactory factory);

  // Captures to the end of the last file, or until Stop. An error when no
  // file had anything to or from the binding.
  Error Run();
  // Ends the capture soon: files at once, a live capture once the packets
  // the kernel held at the first call have been read (a few hundred
  // milliseconds, at most some seconds; call again every few hundred
  // milliseconds until Run returns). Safe from any thread, not from a
  // signal handler.
  void Stop();
  bool Stopped() const { return stop_.load(); }

  // Packets to or from the binding so far.
  uint64_t Packets() const { return packets_.load(std::memory_order_relaxed); }
  CaptureFacts Facts() const;
  // The binding as the report names it.
  const std::string& Binding() const { return spec_.binding; }

 private:
  struct FileSource;
  Capture() = default;
  Error runFile(const FileSource& f);
  Error openLive();
  void note(const pcap::TcpPacket& p);

  CaptureSpec spec_;
  sniffer::TcpConnectionHandlerFactory factory_;
  std::vector<FileSource> files_;
  struct Live;
  std::unique_ptr<Live> live_;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point stopFrom_;  // the first Stop; guarded by mu_,
  pcap::PacketTime stopWall_{};                     // as are these: its wall time
  uint64_t stopSeen_ = 0;                           // packets at the last call of Stop
  std::atomic<uint64_t> packets_{0};
  mutable std::mutex mu_;  // guards facts_ and the stop's times
  CaptureFacts facts_;
};

// Server ports of a capture file's TCP traffic, ascending: the ports that
// SYNs went to (or, without handshakes, the lower port of each packet).
std::expected<std::vector<int>, Error> PortsSeen(const std::string& file);

// The binding as concrete endpoints; an unspecified host (0.0.0.0, ::, or
// none) stays unspecified. Host names are resolved. nullopt when malformed.
std::optional<std::vector<pcap::TCPAddr>> ParseBinding(const std::string& text);

}  // namespace twa::report
