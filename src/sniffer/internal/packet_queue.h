// The packets waiting for one connection's worker.
//
// The capture thread copies each packet into a slot of the queue: the header
// and a small payload into the slot itself, a larger one into a buffer the
// slot keeps for its next packet, so that steady traffic costs a copy and no
// allocation per packet. A payload too large to keep gets a buffer of the
// packet's own, which reassembly can hold on to without a second copy.
// Slots are reused last freed first, so a connection with few packets in
// flight keeps few slots (and warm ones).
//
// One producer, the capture thread of the connection's sniffer (packets and
// the end marker), and one consumer, the worker. Up to kCapacity packets
// wait; the one the worker is handling keeps its slot until the worker asks
// for the next. Neither side makes a system call unless the other one sleeps
// or may be about to: a producer that finds the queue full, a consumer that
// finds it empty.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "base/membudget.h"
#include "pcap/packet.h"

namespace twa::sniffer {

class PacketQueue {
 public:
  static constexpr uint32_t kCapacity = 100;

  PacketQueue() = default;
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Producer. Queues a copy of p, waiting while kCapacity packets wait (a
  // sleeping consumer is woken first: it is the one to make room). quiet: a
  // sleeping consumer is left asleep (unless the queue is full); the
  // producer then owes a Wake() once it has nothing more to queue for now.
  // False, at once, when the queue is closed: the packet is dropped.
  bool Push(const pcap::TcpPacket& p, bool quiet);
  // Queues the end marker (never quietly), waiting for room like Push.
  bool PushEnd();
  // Wakes a consumer that sleeps while packets wait.
  void Wake();
  // The producer charges the queue's slots and their buffers to m (before
  // the first Push). Large payloads in flight, which the consumer lets go
  // of, are charged to the budget's total while queued.
  void SetMeter(budget::Meter* m) { meter_ = m; }
  // Any thread: the consumer's next (or current) wait ends with kPoked.
  void Poke();

  // Consumer.
  enum class Got : uint8_t { kPacket, kEnd, kTimeout, kClosed, kPoked };
  // Takes the next item, waiting for it up to wait (no limit when wait is
  // not positive). On kPacket *p points at the slot's packet, valid until
  // the next call of Next: its payload is the slot's (Saved false, like a
  // packet of the capture buffer) or, when large, the packet's own (Saved).
  Got Next(pcap::TcpPacket** p, Duration wait);
  // Nothing waits.
  bool Empty();
  // Later pushes fail; the producer, if it waits for room, gives up.
  void Close();

  // The consumer waits for packets (for tests).
  bool ConsumerSleeps() const { return consumerWait_.load() != 0; }

 private:
  // Small payloads lie in the slot, right after the header, so that a
  // command or a short reply crosses to the worker's core in two or three
  // cache lines, and the next slot can be fetched ahead whole.
  static constexpr size_t kSlotBytes = 256;
  static constexpr size_t kInline = kSlotBytes - sizeof(pcap::TcpPacket) - 16;
  struct alignas(64) Slot {
    pcap::TcpPacket packet;
    uint8_t inlined[kInline];
    std::unique_ptr<uint8_t[]> heap;  // a payload larger than inlined
    size_t heapCap = 0;
  };
  static_assert(sizeof(Slot) == kSlotBytes);
  // One slot more than the capacity: the one the consumer is handling.
  static constexpr uint32_t kRing = kCapacity + 1;
  // Heap buffers up to this size stay with their slot; larger payloads
  // (jumbo or offloaded segments) are copied into a buffer of the packet's
  // own, which the consumer lets go once it has handled the packet.
  static constexpr size_t kKeepBytes = 4096;
  // Stands in the ring for the end marker, which needs no slot of its own.
  static Slot endMarker_;
  static Slot* endMarker() { return &endMarker_; }

  bool waitForRoom();
  void letGo(Slot* s);
  void reclaim();
  Slot* takeFreeSlot();
  void publish(Slot* s, bool quiet);
  void wakeConsumer();
  void wakeProducer();
  bool sleepUntilItem(uint64_t k, Duration wait);

  // Slot pointers by position modulo kRing. Position i is written by the
  // producer before it publishes tail_ = i + 1 and read by the consumer;
  // the producer takes the slot back once the consumer has moved past it.
  // Positions are never cleared: those from reclaimed_ to tail_ hold the
  // slots not yet taken back, kRing of them at most.
  std::array<Slot*, kRing> ring_{};

  // Producer side.
  alignas(64) std::atomic<uint64_t> tail_{0};  // positions published
  uint64_t takenSeen_ = 0;                     // taken_ as last read
  uint64_t reclaimed_ = 0;                     // positions whose slots went back to free_
  std::vector<Slot*> free_;
  budget::Meter* meter_ = nullptr;

  // Consumer side.
  alignas(64) std::atomic<uint64_t> taken_{0};  // positions taken by the consumer
  uint64_t tailSeen_ = 0;                       // tail_ as last read
  Slot* handling_ = nullptr;                    // the slot of the packet Next gave last

  alignas(64) std::atomic<bool> closed_{false};
  // A side sets its word to 1 before it sleeps on it (futex); the side that
  // wakes it sets it back to 0 first, so one sleep costs one wake-up.
  std::atomic<uint32_t> consumerWait_{0};
  std::atomic<uint32_t> producerWait_{0};
  std::atomic<bool> poked_{false};
};

}  // namespace twa::sniffer
