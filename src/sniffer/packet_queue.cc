#include "sniffer/internal/packet_queue.h"

#include <chrono>
#include <cstring>
#include <span>

#include "base/futex.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace twa::sniffer {

namespace {

#if defined(__x86_64__)
// PREFETCHW (a prefetch that takes the line for writing) is not in the
// base instruction set.
const bool kHasPrefetchW = [] {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
}();
#endif

void prefetchForWrite(const char* p) {
#if defined(__x86_64__)
  if (kHasPrefetchW) {
    asm volatile("prefetchw %0" : : "m"(*p));
  } else {
    __builtin_prefetch(p);
  }
#else
  __builtin_prefetch(p, 1);
#endif
}

// Copies a payload that fits in a slot: whole 16-byte words, the last one
// overlapping, never reading past the end of the source.
void copySmall(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) std::memcpy(d + i, s + i, 16);
    if (i < n) std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace

// Every flag and counter that decides whether a side sleeps or wakes the
// other is written and read in sequential consistency (or behind a
// sequentially consistent fence): a side stores its "sleeps" flag before it
// looks at the other side's counter for the last time, and the other side
// stores its counter before it looks at the flag, so at least one of them
// sees the other.

void PacketQueue::letGo(Slot* s) {
  // Charged when queued (kept by reassembly, it is the stream's now).
  if (meter_ != nullptr) budget::ChargeShared(-static_cast<int64_t>(s->packet.Payload.size()));
  s->packet = pcap::TcpPacket{};
}

PacketQueue::~PacketQueue() {
  if (handling_ != nullptr && handling_->packet.Saved) letGo(handling_);
  for (uint64_t i = taken_.load(); i < tail_.load(); ++i) {
    Slot* s = ring_[i % kRing];
    if (s != endMarker() && s->packet.Saved) letGo(s);
  }
  for (uint64_t i = reclaimed_; i < tail_.load(); ++i) {
    if (ring_[i % kRing] != endMarker()) delete ring_[i % kRing];
  }
  for (Slot* s : free_) delete s;
}

PacketQueue::Slot PacketQueue::endMarker_;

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

void PacketQueue::reclaim() {
  // Positions before the one the consumer handles are done with. Their
  // slots are not touched here: they are in the consumer's cache.
  takenSeen_ = taken_.load(std::memory_order_acquire);
  const uint64_t done = takenSeen_ == 0 ? 0 : takenSeen_ - 1;
  for (; reclaimed_ < done; ++reclaimed_) {
    Slot* s = ring_[reclaimed_ % kRing];
    if (s != endMarker()) free_.push_back(s);
  }
}

PacketQueue::Slot* PacketQueue::takeFreeSlot() {
  if (free_.empty()) reclaim();
  if (free_.empty()) {
    if (meter_ != nullptr) meter_->Add(sizeof(Slot));
    return new Slot();
  }
  Slot* s = free_.back();
  free_.pop_back();
  // The slot for this connection's next packet is fetched for writing while
  // other connections' packets are handled.
  if (!free_.empty()) {
    const char* n = reinterpret_cast<const char*>(free_.back());
    prefetchForWrite(n);
    prefetchForWrite(n + 64);
    prefetchForWrite(n + 128);
  }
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
  if (n > kKeepBytes) {
    // A large payload gets a buffer of its own, which reassembly shares
    // instead of copying it again when it keeps the packet.
    s->packet = p.Clone();
    if (meter_ != nullptr) budget::ChargeShared(static_cast<int64_t>(n));
    publish(s, quiet);
    return true;
  }
  uint8_t* to = s->inlined;
  if (n <= kInline) {
    copySmall(to, p.Payload.data(), n);
  } else {
    if (n > s->heapCap) {
      const size_t cap = (n + 511) & ~size_t{511};
      if (meter_ != nullptr) meter_->Add(static_cast<int64_t>(cap - s->heapCap));
      s->heap = std::make_unique_for_overwrite<uint8_t[]>(cap);
      s->heapCap = cap;
    }
    to = s->heap.get();
    std::memcpy(to, p.Payload.data(), n);
  }
  s->packet = p;
  s->packet.Payload = std::span<const uint8_t>(to, n);
  s->packet.Saved = false;
  publish(s, quiet);
  return true;
}

bool PacketQueue::PushEnd() {
  if (!waitForRoom()) return false;
  // The position to be written must not hold a slot still to be taken back
  // (a push's own slot comes from free_, which keeps this true for it).
  if (tail_.load(std::memory_order_relaxed) - reclaimed_ >= kRing) reclaim();
  publish(endMarker(), false);
  return true;
}

void PacketQueue::Poke() {
  poked_.store(true);
  wakeConsumer();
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
    if (tail_.load() != k || closed_.load() || poked_.load()) break;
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
      if (!sleepUntilItem(k, wait)) {
        if (closed_.load()) return Got::kClosed;
        return poked_.exchange(false) ? Got::kPoked : Got::kTimeout;
      }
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
    __builtin_prefetch(n + 128);
  }
  // The packet handled before is done with: a large payload's buffer goes
  // now (unless reassembly kept the packet), before the producer may take
  // the slot back.
  if (handling_ != nullptr && handling_->packet.Saved) letGo(handling_);
  handling_ = s == endMarker() ? nullptr : s;
  taken_.store(k + 1);
  // A waiting producer goes on once half the queue is free, not at every
  // slot: one wake-up serves many packets.
  if (producerWait_.load() != 0 && tail_.load(std::memory_order_relaxed) - (k + 1) <= kCapacity / 2) {
    wakeProducer();
  }
  if (s == endMarker()) return Got::kEnd;
  *p = &s->packet;
  return Got::kPacket;
}

void PacketQueue::Close() {
  closed_.store(true);
  wakeProducer();
  wakeConsumer();
}

}  // namespace twa::sniffer
