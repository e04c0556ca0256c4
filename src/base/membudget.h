// One memory budget for the whole process, over what traffic makes it keep:
// packets held by reassembly (partial messages and data behind holes),
// packets queued for connection workers, and commands waiting for replies.
//
// Every holder (a tracked connection) has an Account of two Meters: one
// written by the thread that owns the connection's streams and decoder, one
// by the thread that queues its packets. Each meter keeps its running total
// in a word only its writer changes (others may read it); the process-wide
// total moves by one atomic add only when a meter crosses a kChunk
// boundary, so charging costs a few adds on the hot path.
//
// When a charge brings the total over the limit, the accounts whose owner
// meters hold the most are asked to give up what they keep, largest first,
// until what they hold covers the excess (an asked holder that has not acted
// within 20 ms no longer counts): their Holder::RequestGiveUp is called
// (once per request, from the charging thread, under the budget's lock).
// The holder gives up on its own thread at its next safe point and says so
// with Account::GaveUp. Holders of less than 16 KiB are never asked: honest
// connections stay exact while larger ones cover the excess.
#pragma once

#include <atomic>
#include <cstdint>

namespace twa::budget {

// The granularity of the process-wide total.
inline constexpr int64_t kChunk = 4096;

// The limit in bytes; 0 (or less) means none. Default none; the agent sets
// its option at start-up.
void SetLimit(int64_t bytes);
int64_t Limit();

struct Stats {
  int64_t limit = 0;
  int64_t inUse = 0;    // over every account, each rounded up to whole chunks
  int64_t peak = 0;     // the highest inUse seen
  uint64_t giveUps = 0;       // holders that gave up what they kept
  uint64_t bytesGivenUp = 0;  // what they gave up
};
Stats GetStats();

// Asked to give up what it keeps. RequestGiveUp runs on any thread, under
// the budget's lock: it must neither block nor charge, only arrange for the
// holder's own thread to act.
class Holder {
 public:
  virtual void RequestGiveUp() = 0;

 protected:
  ~Holder() = default;
};

// Adds delta to the total directly (negative: releases), from any thread:
// for memory no holder can give up, in pieces large enough that an atomic
// add each costs little (a packet's own copy of a large payload).
void ChargeShared(int64_t delta);

class Account;

// A running total with one writer.
class Meter {
 public:
  // Adds delta (negative: releases). Writer only.
  void Add(int64_t delta) {
    const int64_t h = held_.load(std::memory_order_relaxed) + delta;
    held_.store(h, std::memory_order_relaxed);
    if (h > reserved_ || reserved_ - h >= kChunk) settle(h);
  }
  // Sets the total to n. Writer only.
  void Set(int64_t n) { Add(n - held_.load(std::memory_order_relaxed)); }
  // Any thread.
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class Account;
  void settle(int64_t held);
  std::atomic<int64_t> held_{0};
  int64_t reserved_ = 0;  // whole chunks counted in the process total
  Account* account_ = nullptr;
};

class Account {
 public:
  // holder may be null: charged, never asked to give up.
  explicit Account(Holder* holder);
  // Gives back whatever is still charged.
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  Meter owner;  // written by the thread that owns the holder's state
  Meter queue;  // written by the thread that queues work for it

  int64_t Held() const { return owner.Held() + queue.Held(); }
  // A give-up was requested and is not done yet (any thread).
  bool Asked() const { return asked_.load(std::memory_order_acquire); }
  // The holder gave up `bytes` (its owner thread); it may be asked again.
  void GaveUp(int64_t bytes);

 private:
  friend class Meter;
  friend void pressure(int64_t total);
  Holder* holder_;
  std::atomic<bool> asked_{false};
  int64_t askedAt_ = 0;  // steady clock, under the budget's lock
  Account* prev_ = nullptr;  // in the list of accounts, under the budget's lock
  Account* next_ = nullptr;
};

}  // namespace twa::budget
