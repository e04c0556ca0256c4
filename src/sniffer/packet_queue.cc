#include "sniffer/internal/packet_queue.h"

#include <chrono>
#include <cstring>
#include <span>

#include "base/futex.h"

namespace twa::sniffer {

// Every flag and counter that decides whether a side sleeps or wakes the
// other is written and read in sequential consistency (or behind a
// sequentially consistent fence): a side stores its "sleeps" flag before it
// looks at the other side's counter for the last time, and the other side
// stores its counter before it looks at the flag, so at least one of them
// sees the other.

PacketQueue::~PacketQueue() {
  for (Slot* s : ring_) delete s;
  for (Slot* s : free_) delete s;
}

bool PacketQueue::waitForRoom() {
  if (closed_.load(std::memory_order_acquire)) return false;
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  // The consumer's counter is read again only when the queue looks full.
  if (t - takenSeen_ < kCapacity) return true;
  for (;;) {
    takenSeen_ = taken_.load(std::memory_order_acquire);
    if (t - takenSeen_ < kCapacity) return true;
    producerWait_.store(1);
    if (t - taken_.load() < kCapacity || closed_.load()) {
      producerWait_.store(0);
      continue;
    }
    // Quiet pushes may have left the consumer asleep: it is the one to make
    // room.
    wakeConsumer();
    FutexWait(&producerWait_, 1, Duration::zero());
    producerWait_.store(0);
    if (closed_.load()) return false;
  }
}

PacketQueue::Slot* PacketQueue::takeFreeSlot() {
  if (free_.empty()) {
    // Positions before the one the consumer handles are done with.
    takenSeen_ = taken_.load(std::memory_order_acquire);
    const uint64_t done = takenSeen_ == 0 ? 0 : takenSeen_ - 1;
    for (; reclaimed_ < done; ++reclaimed_) {
      Slot*& at = ring_[reclaimed_ % kRing];
      if (at->cap > kKeepBytes) {
        at->buf.reset();
        at->cap = 0;
      }
      free_.push_back(at);
      at = nullptr;
    }
  }
  if (free_.empty()) return new Slot();
  Slot* s = free_.back();
  free_.pop_back();
  return s;
}

void PacketQueue::publish(Slot* s, bool quiet) {
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  ring_[t % kRing] = s;
  // A quiet push needs no fence (which would wait for the copy's stores to
  // reach memory): the Wake owed for it has one.
  tail_.store(t + 1, std::memory_order_release);
  if (quiet) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  wakeConsumer();
}

void PacketQueue::wakeConsumer() {
  if (consumerWait_.load() != 0 && consumerWait_.exchange(0) != 0) FutexWake(&consumerWait_, 1);
}

void PacketQueue::wakeProducer() {
  if (producerWait_.exchange(0) != 0) FutexWake(&producerWait_, 1);
}

bool PacketQueue::Push(const pcap::TcpPacket& p, bool quiet) {
  if (!waitForRoom()) return false;
  Slot* s = takeFreeSlot();
  const size_t n = p.Payload.size();
  if (n > s->cap) {
    const size_t cap = (n + 511) & ~size_t{511};
    s->buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
    s->cap = cap;
  }
  if (n > 0) std::memcpy(s->buf.get(), p.Payload.data(), n);
  s->packet = p;
  s->packet.Payload = std::span<const uint8_t>(s->buf.get(), n);
  s->packet.Saved = false;
  s->end = false;
  publish(s, quiet);
  return true;
}

bool PacketQueue::PushEnd() {
  if (!waitForRoom()) return false;
  Slot* s = takeFreeSlot();
  s->end = true;
  publish(s, false);
  return true;
}

void PacketQueue::Wake() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (consumerWait_.load() == 0) return;
  if (tail_.load(std::memory_order_relaxed) == taken_.load()) return;  // nothing waits
  wakeConsumer();
}

bool PacketQueue::Empty() {
  const uint64_t k = taken_.load(std::memory_order_relaxed);
  if (tailSeen_ != k) return false;
  tailSeen_ = tail_.load(std::memory_order_acquire);
  return tailSeen_ == k;
}

bool PacketQueue::sleepUntilItem(uint64_t k, Duration wait) {
  const bool timed = wait > Duration::zero();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    consumerWait_.store(1);
    if (tail_.load() != k || closed_.load()) break;
    Duration left = Duration::zero();
    if (timed) {
      left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
    }
    FutexWait(&consumerWait_, 1, left);
  }
  consumerWait_.store(0);
  return tail_.load() != k;
}

PacketQueue::Got PacketQueue::Next(pcap::TcpPacket** p, Duration wait) {
  const uint64_t k = taken_.load(std::memory_order_relaxed);
  // The producer's counter is read again only when the queue looks empty.
  if (tailSeen_ == k) {
    tailSeen_ = tail_.load(std::memory_order_acquire);
    if (tailSeen_ == k) {
      if (!sleepUntilItem(k, wait)) return closed_.load() ? Got::kClosed : Got::kTimeout;
      tailSeen_ = tail_.load(std::memory_order_acquire);
    }
  }
  Slot* s = ring_[k % kRing];
  // The next packet comes from the other core's cache: ask for it while this
  // one is handled.
  if (tailSeen_ != k + 1) {
    const char* n = reinterpret_cast<const char*>(ring_[(k + 1) % kRing]);
    __builtin_prefetch(n);
    __builtin_prefetch(n + 64);
  }
  taken_.store(k + 1);
  // A waiting producer goes on once half the queue is free, not at every
  // slot: one wake-up serves many packets.
  if (producerWait_.load() != 0 && tail_.load(std::memory_order_relaxed) - (k + 1) <= kCapacity / 2) {
    wakeProducer();
  }
  if (s->end) return Got::kEnd;
  *p = &s->packet;
  return Got::kPacket;
}

void PacketQueue::Close() {
  closed_.store(true);
  wakeProducer();
  wakeConsumer();
}

}  // namespace twa::sniffer
