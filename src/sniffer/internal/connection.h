// One tracked connection and its stream reassembly.
//
// Threads: a synchronous connection (syncStatus 0/1) is touched only by the
// capture thread. Once asynchronous (2/3) its streams, handler and
// reassembly state belong to its worker thread; the capture thread only
// queues copies of packets on pktChan and, at close, the end marker.
// The capture-side fields (seenAck, synTs, ackTs, lastOpWasARequest,
// usageListNode, hintedTs, pktTraceCount, wakeOwed) stay on the capture
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sniffer/connkey.h"
#include "base/membudget.h"
#include "sniffer/reader.h"
#include "sniffer/reassembly.h"
#include "u64lru/list.h"

namespace twa::sniffer {

class TcpConnectionSniffer;
class PacketQueue;

// syncStatus values.
enum : uint32_t {
  kStatusSync = 0,
  kStatusSyncEncrypted = 1,
  kStatusAsync = 2,
  kStatusAsyncEncrypted = 3,
  kStatusClosing = 4,
  kStatusClosed = 5,
};

// How hard a delivery pushes buffered data to the decoder.
enum class Force : uint8_t {
  kWait,   // deliver what is readable; wait for data behind a hole (up to 16 packets)
  kHoles,  // also give up the first hole, however little waits behind it
  kAll,    // the stream ends: give up everything, incomplete messages included
};

// A place among the process's connection workers (SetMaxWorkers); false at
// the bound.
bool TakeWorkerSlot();
void ReturnWorkerSlot();
// Give-up requests made so far, over every connection: a capture thread
// that sees a new count looks for its connections that were asked.
uint64_t GiveUpRequests();
void CountGiveUpRequest();
// Says, at most once a minute, that a connection gave up what it held.
void GaveUpWarning(const std::string& device, int64_t bytes);

struct tcpConnection : std::enable_shared_from_this<tcpConnection>, budget::Holder {
  // Bits in one byte: a struct of bools came back through the stack, read
  // as one word before its byte stores had landed.
  struct PushResult {
    static constexpr uint8_t kPending = 1;    // data is held back (either direction)
    static constexpr uint8_t kEncrypted = 2;  // the decoder answered DecoderEncrypted
    static constexpr uint8_t kAppended = 4;   // the packet joined data already held back
    uint8_t bits = 0;
    bool pending() const { return (bits & kPending) != 0; }
    bool encrypted() const { return (bits & kEncrypted) != 0; }
    bool appended() const { return (bits & kAppended) != 0; }
  };

  tcpConnectionKey key;
  tcpStream request;
  tcpStream response;
  std::shared_ptr<PacketQueue> pktChan;  // set once by setAsyncMode, never reset
  std::unique_ptr<TcpConnectionHandler> handler;
  int64_t synTs = 0;  // Unix nanoseconds
  int64_t ackTs = 0;
  uint32_t usageListNode = u64lru::kNoNode;
  uint32_t hintedTs = 0;
  uint32_t nextSequenceNumber = 0;
  std::atomic<uint32_t> syncStatus{kStatusSync};
  bool seenAck = false;
  // The client sent its FIN: the server may still answer what it sent.
  bool clientFin = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  bool workerFailed = false;  // its worker could not start: stays synchronous
  bool workerRefused = false;  // the bound on workers kept it synchronous (at least once)
  bool wakeOwed = false;      // packets were queued quietly; the worker is woken later
  bool requestSeen = false;   // the first request data was looked at (TLS test)
  int8_t pktTraceCount = 0;

  std::weak_ptr<TcpConnectionSniffer> sniffer;
  std::string device;  // for the worker's fault report
  AsyncTimeouts timeouts;
  // The memory budget asked this connection to give up what it holds; its
  // owner thread (the capture thread or its worker) does so between packets.
  std::atomic<bool> giveUpOwed{false};
  // pktChan for threads other than the owner (set before syncStatus turns
  // asynchronous, never reset).
  std::atomic<PacketQueue*> queue{nullptr};
  int64_t streamsMetered = 0;  // the streams' share of account.owner

  PushResult pushPacket(pcap::TcpPacket& p);
  // Delivers everything buffered, gives up what stays unread, tells the
  // decoder (OnResponse with the zero time and no reader) and empties both
  // streams.
  void pushFIN(bool useTs);
  // 0 nothing consumed and data kept, 1 delivered and some remains, 2 empty.
  int sendPartialPayload(bool isRequest, Force force, bool useTs);
  // Ends the connection (asynchronous: hands the end to the worker).
  void close();
  // Starts the worker. pendingDir is the direction (true = request) of data
  // already held back, or -1 when nothing is. False when the thread could
  // not be started: the connection then stays synchronous.
  bool setAsyncMode(const std::shared_ptr<tcpConnection>& self, int pendingDir);

  // Any thread, under the budget's lock: marks the give-up and wakes the
  // owner.
  void RequestGiveUp() override;
  // Owner thread: gives up every held packet (counted as discarded, the
  // decoder told) and the decoder's pending commands. Returns the bytes
  // given up.
  int64_t giveUp();
  // Owner thread: charges what the streams hold.
  void meterStreams();

 private:
  void worker(int pendingDir);
  void dropAll();
  // The other side acknowledged bytes of s the capture never had: ack is
  // ahead of s's next byte, by at most the sequence window, and s's
  // sequence is known.
  void giveUpAcked(bool isRequest, uint32_t ack);
  // Drops the readable front, tells the decoder and skips the hole behind it.
  void giveUpFront(bool isRequest, pcap::PacketTime t);
  // Keeps the stream within the length limit.
  void makeRoom(bool isRequest);
  // Delivery of both directions after a silence (worker time-outs).
  int deliverHeld(Force force);
  bool holdsHole() const;
  DecoderResponse call(bool isRequest, pcap::PacketTime t, TcpReader* r);

 public:
  // Last, so that it goes first: the budget may ask the connection for a
  // give-up until its account is gone.
  budget::Account account{this};
};

}  // namespace twa::sniffer
