// The connection sniffer: one packet source in, per-connection decoder calls
// out.
//
// Threads: Run drives the source's loop on the calling thread (the capture
// thread); the packet callback classifies each packet, finds or creates the
// connection of its client and server endpoints and hands the packet to reassembly, on
// the capture thread (synchronous connections) or through the connection's
// own worker thread and packet queue of 100 (asynchronous connections).
//
// Only the capture thread changes a sniffer's connection table, usage list
// and byte counters, so it reads them without a lock. One process-wide table
// lock guards the registry of running sniffers, the totals of ended
// sniffers, every change of a connection table (other threads read its size
// under the lock) and the connections whose worker faulted, which the
// capture thread drops at its next packet. It is never held while a decoder
// runs or an event is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "pcap/handle.h"
#include "pcap/netaddr.h"
#include "pcap/packet.h"
#include "sniffer/connkey.h"
#include "sniffer/internal/conn_table.h"
#include "sniffer/reader.h"
#include "sniffer/reassembly.h"
#include "u64lru/list.h"

namespace twa::sniffer {

// Connection events; the numbers are part of the metric contract.
enum ConnectionState : uint8_t {
  ConnOpenSyn = 1,
  ConnOpenNoSyn = 2,
  ConnOpenHint = 3,  // never sent
  ConnCloseFin = 4,
  ConnCloseRst = 5,
  ConnCloseLru = 6,
  ConnCloseHint = 7,     // never sent
  ConnCloseDecoder = 8,  // never sent
  ConnEncrypted = 9,
};

// How new connections are processed.
enum CapSyncMode : uint8_t {
  CapSyncModeSync = 0,   // always on the capture thread
  CapSyncModeAsync = 1,  // each connection on its own worker from the start
  CapSyncModeAuto = 2,   // on the capture thread until data must be held back
};

// The mode named by the capture-mode option, lower-cased: "sync", "async" or
// "auto".
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view text);

struct tcpConnection;
struct CaptureDrops;

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  // A sniffer over an opened (and filtered) packet source. The source's
  // loop, BreakLoop and Close are only used by Run and by stopping all
  // sniffers.
  static std::shared_ptr<TcpConnectionSniffer> New(std::string device,
                                                   std::shared_ptr<pcap::TcpPacketGenerator> handle,
                                                   std::vector<pcap::TCPAddr> bindings,
                                                   TcpConnectionHandlerFactory factory);
  ~TcpConnectionSniffer();
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Runs the capture to its end, then closes every connection, unregisters,
  // closes the source and stops every other sniffer. maxConn is the capacity
  // of the usage list (0 is a fault "invalid list capacity"). Call once.
  void Run(uint32_t maxConn);

  // The source's statistics with ConnTracked filled; Error "EOF" once Run
  // has ended (or before it started).
  std::expected<pcap::Stat, Error> GetPacketStats();

  // Settings; call before Run.
  void ReportIncompletePayload(bool on) { reportIncompletePayload_ = on; }
  void SetSyncMode(CapSyncMode mode) { syncMode_ = mode; }
  void SetAsyncTimeouts(AsyncTimeouts t) { timeouts_ = t; }

  // Connection events (blocking sends); may stay null.
  std::shared_ptr<Chan<ConnectionState>> ConnectionEvent;
  // SYN-to-first-response latencies (blocking sends); may stay null.
  std::shared_ptr<Chan<Duration>> synResponseChan;
  // Closed when Run ends; may stay null.
  std::shared_ptr<Signal> exitedCh;
  bool supportIPv6 = false;
  bool captureResponses = true;

  const std::string& Device() const { return device_; }
  const std::vector<pcap::TCPAddr>& Bindings() const { return bindings_; }
  // Running connection workers.
  int32_t ActiveAsyncConns() const { return activeAsyncConns_.load(); }
  // Connections whose worker could not be started (they stay on the capture
  // thread).
  uint64_t WorkerStartFailures() const { return workerStartFailures_.load(); }
  // Tracked connections (under the table lock).
  size_t ConnectionCount();
  // Connections flagged encrypted: a TLS handshake began them, or their
  // decoder said so.
  uint64_t EncryptedConnections() const { return encrypted_.load(std::memory_order_relaxed); }


 private:
  friend struct tcpConnection;
  friend void StopAllSniffers();
  friend std::pair<uint64_t, uint64_t> GetGlobalStats();
  friend CaptureDrops GetCaptureDrops();
  TcpConnectionSniffer(std::string device, std::shared_ptr<pcap::TcpPacketGenerator> handle,
                       std::vector<pcap::TCPAddr> bindings, TcpConnectionHandlerFactory factory);

  bool onPacket(pcap::TcpPacket& p);
  void dispatch(tcpConnection& c, pcap::TcpPacket& p);
  void updateSeenAck(tcpConnection& c, const pcap::TcpPacket& p);
  void disposeConnection(const tcpConnectionKey& key);
  void flagEncrypted(tcpConnection& c);
  // The first request data of c is a TLS ClientHello: flags c encrypted and
  // says so once per server endpoint. Capture thread.
  void tlsSeen(tcpConnection& c);
  void sendEvent(ConnectionState s);
  // A faulted worker's connection leaves the table (at the capture
  // thread's next packet; counts leave it at once).
  void forget(tcpConnection& c);
  // Capture thread: drops the connections forget was told about.
  void dropForgotten();
  // Tracked connections; table lock held.
  size_t trackedLocked();
  // The connection w names while it is still its key's entry; table lock held.
  std::shared_ptr<tcpConnection> stillTabled(const std::weak_ptr<tcpConnection>& w);
  // Capture thread: adds to a byte counter only it writes.
  static void count(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // Counts a worker that could not start; warns the first time.
  void workerStartFailed(const char* why);
  void workerRefused();
  // Capture thread, at its next packet after a connection was asked to
  // give up what it holds: the synchronous ones asked do so (a worker acts
  // for its own connection).
  void givePressured();
  void closeAll();

  FlatTable<tcpConnection, tcpConnectionKey> connections_;
  std::unique_ptr<u64lru::List> idleConnByUsage_;
  // Under the table lock; forgetOwed_ says the list may not be empty.
  std::vector<std::weak_ptr<tcpConnection>> forgotten_;
  std::atomic<bool> forgetOwed_{false};
  uint64_t pressureSeen_ = 0;  // the give-up requests' count as last acted on

  // Request and response bytes of this sniffer's packets.
  std::atomic<uint64_t> requestBytes_{0};
  std::atomic<uint64_t> responseBytes_{0};
  std::atomic<int32_t> activeAsyncConns_{0};
  std::atomic<uint64_t> workerStartFailures_{0};
  std::atomic<uint64_t> encrypted_{0};
  std::vector<Endpoint> tlsSaid_;  // server endpoints whose TLS was logged; capture thread
  TcpConnectionHandlerFactory handlerFactory_;
  std::shared_ptr<pcap::TcpPacketGenerator> handle_;
  std::vector<pcap::TCPAddr> bindings_;
  std::vector<Endpoint> bindingEnds_;
  std::string device_;
  bool reportIncompletePayload_ = true;
  CapSyncMode syncMode_ = CapSyncModeAuto;
  AsyncTimeouts timeouts_;
  bool ran_ = false;
};

// Request and response bytes (payload plus headers) seen by every sniffer.
std::pair<uint64_t, uint64_t> GetGlobalStats();

// Frames libpcap's kernel buffer and the interfaces dropped, over every live
// capture of the process (running or ended).
struct CaptureDrops {
  uint64_t dropped = 0;
  uint64_t ifDropped = 0;
};
CaptureDrops GetCaptureDrops();

// Whether data starts with a TLS handshake record holding a ClientHello.
bool IsTLSClientHello(std::span<const uint8_t> data);

// Activity flags for the network watchdog: each returns whether a request
// (response) with payload was seen since the last call, and clears the flag.
bool TakeRequestSeen();
bool TakeResponseSeen();

// The bound on connection workers over every sniffer of the process: a
// connection that would start one beyond it stays on its capture thread.
// Default 256; below 1 means 1.
void SetMaxWorkers(int n);
int MaxWorkers();
// Connection workers running now, over every sniffer.
int Workers();
// Connections the bound kept on their capture thread, over every sniffer.
uint64_t WorkersRefused();

// Breaks the capture loop of every registered sniffer.
void StopAllSniffers();

}  // namespace twa::sniffer
