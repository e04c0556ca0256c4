// The capture handle over libpcap, the packet-source interface the sniffer
// holds, and the capture-device listing.
//
// Threads: LoopWithCallbackAllocless runs libpcap's loop (for a classic
// capture file, the handle's own reader of pcap/savefile.h, with libpcap's
// filter and rules), the decoder and the packet callback on the calling
// thread. BreakLoop may be called from any
// thread at any time, also after Close or from inside the callback: it takes
// the handle's lock and only touches a native handle that is still open.
// Close waits for a loop running on another thread to return (breaking it
// first); called from inside the callback it defers the close to the loop's
// end. Getstats may run beside the loop (counters are atomic).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "pcap/netaddr.h"
#include "pcap/packet.h"

struct pcap;  // libpcap's pcap_t

namespace twa::pcap {

// The packet callback of the loop: gets the handle's one reused record (copy
// what you keep, see TcpPacket::Clone); returning true ends the loop.
using PacketCallback = std::function<bool(TcpPacket&)>;

class Pcap {
 public:
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // A live capture handle on a device (libpcap names on Linux: "lo", "eth0",
  // "any"; no prefixing). Settings go between Create and Activate.
  static std::expected<std::shared_ptr<Pcap>, Error> Create(const std::string& device);
  // A capture file by name, or, with an empty name, the capture stream of an
  // already open file or pipe (stream: on success the handle owns and closes
  // it; on failure it stays the caller's).
  static std::expected<std::shared_ptr<Pcap>, Error> OpenOffline(const std::string& file,
                                                                 FILE* stream = nullptr);

  Error SetBufferSize(int size);
  Error SetSnaplen(int n);
  Error SetPromisc(bool on);
  Error SetTimeout(int ms);
  Error Activate();

  int Datalink();
  // Compiles (optimised, unknown netmask) and installs a filter; returns the
  // program's instruction count.
  std::expected<int, Error> Setfilter(const std::string& expression);

  // Runs libpcap's loop for count frames (0 = until the end, a break or an
  // error), as a BatchScope (base/batch.h) flushed between two reads.
  // An exception from the callback ends the loop and is rethrown here.
  void LoopWithCallbackAllocless(int count, PacketCallback callback);
  void BreakLoop();
  std::expected<Stat, Error> Getstats();
  Error GetErr();
  void Close();

  // Whether the records of the capture file are read here in large blocks
  // rather than one by one through libpcap. Not beside a running loop.
  bool ReadsFileDirectly() const { return direct_ != nullptr; }

  // Frames handed to the decoder, and decode failures by code.
  uint32_t PacketCount() const { return packets_.load(std::memory_order_relaxed); }
  uint32_t DecodeFailures(PktDecodeStatus code) const;

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  TcpPacket Packet;
  int Snaplen = 0;
  int Promisc = 0;
  int Timeout = 0;

 private:
  Pcap() = default;
  Error openFile(FILE* stream);
  // pcap_loop's rules, one read at a time; returns what pcap_loop would.
  int dispatchAll(::pcap* h, int count);
  // pcap_dispatch over the directly read file: the same filter, counting,
  // breaking and results.
  int dispatchDirect(::pcap* h, int count);
  // Sets the break flags; mu_ held.
  void breakLocked();
  static void nativeCallback(unsigned char* user, const struct pcap_pkthdr* h,
                             const unsigned char* bytes);

  PacketCallback callback_;
  std::exception_ptr fault_;  // loop thread only
  FILE* stream_ = nullptr;    // loop thread only: the source when it is a pipe
  std::unique_ptr<char[]> fileBuf_;  // a capture file's read buffer; outlives the handle
  struct DirectFile;
  std::unique_ptr<DirectFile> direct_;  // loop thread, or Close once no loop runs
  std::atomic<bool> breakDirect_{false};  // pcap_breakloop's flag for direct_
  // Guards handle_ against Close; BreakLoop and Close take it, the loop only
  // to register itself.
  std::mutex mu_;
  std::condition_variable loopDone_;
  ::pcap* handle_ = nullptr;
  bool looping_ = false;
  bool closePending_ = false;
  std::thread::id loopThread_;
  int linkType_ = -1;
  // Written by the loop's thread only, read by any.
  std::atomic<uint32_t> packets_{0};
  std::atomic<uint32_t> failures_[kPktDecodeStatusCount] = {};
};

// The packet source a sniffer holds.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int Datalink() = 0;
  virtual std::expected<Stat, Error> GetStats() = 0;
  virtual void LoopWithCallbackAllocless(int count, PacketCallback callback) = 0;
  virtual std::expected<int, Error> Setfilter(const std::string& expression) = 0;
};

// The libpcap-backed packet source: forwards every operation to its Pcap.
class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::shared_ptr<Pcap> p) : pcap_(std::move(p)) {}
  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  int Datalink() override { return pcap_->Datalink(); }
  std::expected<Stat, Error> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallbackAllocless(int count, PacketCallback callback) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(callback));
  }
  std::expected<int, Error> Setfilter(const std::string& expression) override {
    return pcap_->Setfilter(expression);
  }
  const std::shared_ptr<Pcap>& Handle() const { return pcap_; }

 private:
  std::shared_ptr<Pcap> pcap_;
};

// Interface flag bits.
inline constexpr uint32_t FlagUp = 1;
inline constexpr uint32_t FlagBroadcast = 2;
inline constexpr uint32_t FlagLoopback = 4;
inline constexpr uint32_t FlagPointToPoint = 8;
inline constexpr uint32_t FlagMulticast = 16;
inline constexpr uint32_t FlagRunning = 32;

// "up|loopback|…" in the order up, broadcast, loopback, pointtopoint,
// multicast, running; "0" when no flag is set.
std::string FlagsString(uint32_t flags);

// One capture device.
struct Interface {
  std::string Name;
  std::string Description;
  std::string HardwareAddr;
  std::vector<IP> Addresses;
  uint32_t Flags = 0;

  // Appends the address given as text unless it is unparsable or already present.
  void AddAddr(const std::string& text);
};

// A device as libpcap lists it, before the capture-device rules apply.
struct RawDevice {
  std::string name;
  std::string description;
  bool loopback = false;
  bool up = false;
  bool running = false;
  std::vector<IP> addresses;  // convertible addresses, in libpcap's order
};

// libpcap's device list, raw (for overviews and for tests of the rules).
std::expected<std::vector<RawDevice>, Error> ListPcapDevices();

// The capture devices: devices that are up and have at least one address,
// in libpcap's order, without the pseudo-device "any". The loopback device
// (flagged loopback by libpcap) is listed last and carries, besides its own
// addresses, every address of every other device plus 127.0.0.1 and ::1,
// since traffic between local addresses is seen on it.
std::expected<std::vector<Interface>, Error> FindAllDevs();
// The same rules over a given list (what FindAllDevs applies to libpcap's).
std::vector<Interface> captureDevicesFrom(const std::vector<RawDevice>& devices);
// The first device named exactly name; Error "EOF" when none or on failure.
std::expected<Interface, Error> FindOneDev(const std::string& name);

}  // namespace twa::pcap
