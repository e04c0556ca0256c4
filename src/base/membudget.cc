#include "base/membudget.h"

#include <malloc.h>

#include <chrono>
#include <mutex>

namespace twa::budget {
namespace {

std::atomic<int64_t> gLimit{0};
std::atomic<int64_t> gInUse{0};
std::atomic<int64_t> gPeak{0};
std::atomic<uint64_t> gGiveUps{0};
std::atomic<uint64_t> gBytesGivenUp{0};

// Guards the list of accounts and every account's links.
std::mutex& listMu() {
  static std::mutex* mu = new std::mutex();  // never destroyed: detached threads
  return *mu;
}
Account* gFirst = nullptr;
// Rescanning the accounts while earlier requests are still being acted on
// gains nothing: at most once per this long.
constexpr auto kRescan = std::chrono::milliseconds(1);
std::chrono::steady_clock::time_point gLastScan;
// How long an asked holder's give-up is waited for before others are asked.
constexpr int64_t kPatienceNs = 20'000'000;
// A holder of less is not asked: a few commands awaiting their replies are
// honest traffic, and giving them up would win next to nothing.
constexpr int64_t kLeast = 4 * kChunk;
// Give-ups at least this large hand their pages back at once.
constexpr int64_t kTrimBytes = 1 << 20;

}  // namespace

void SetLimit(int64_t bytes) { gLimit.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed); }
int64_t Limit() { return gLimit.load(std::memory_order_relaxed); }

Stats GetStats() {
  return {gLimit.load(std::memory_order_relaxed), gInUse.load(std::memory_order_relaxed),
          gPeak.load(std::memory_order_relaxed), gGiveUps.load(std::memory_order_relaxed),
          gBytesGivenUp.load(std::memory_order_relaxed)};
}

// The total went over the limit: ask the largest holders, until what the
// asked ones hold covers the excess.
void pressure(int64_t total) {
  std::unique_lock<std::mutex> l(listMu(), std::try_to_lock);
  if (!l.owns_lock()) return;  // another thread is choosing
  const int64_t limit = gLimit.load(std::memory_order_relaxed);
  // What the asked holders will give back, unless they are slow to act
  // (busy, or blocked on a full queue): then larger holders are asked too.
  const auto now = std::chrono::steady_clock::now();
  const int64_t nowNs = now.time_since_epoch().count();
  int64_t coming = 0;
  for (Account* a = gFirst; a != nullptr; a = a->next_) {
    if (a->Asked() && nowNs - a->askedAt_ < kPatienceNs) coming += a->owner.Held();
  }
  if (coming > 0 && now - gLastScan < kRescan) return;
  gLastScan = now;
  while (total - coming > limit) {
    Account* best = nullptr;
    int64_t most = 0;
    for (Account* a = gFirst; a != nullptr; a = a->next_) {
      if (a->holder_ == nullptr || a->Asked()) continue;
      // What a holder can give up: the queue's slots stay with it.
      const int64_t h = a->owner.Held();
      if (h > most && h >= kLeast) {
        most = h;
        best = a;
      }
    }
    if (best == nullptr) return;
    best->askedAt_ = nowNs;
    best->asked_.store(true, std::memory_order_release);
    coming += most;
    best->holder_->RequestGiveUp();
  }
}

void ChargeShared(int64_t delta) {
  const int64_t total = gInUse.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta <= 0) return;
  const int64_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit > 0 && total > limit) pressure(total);
}

void Meter::settle(int64_t held) {
  const int64_t want = held <= 0 ? 0 : (held + kChunk - 1) / kChunk * kChunk;
  const int64_t delta = want - reserved_;
  reserved_ = want;
  if (delta == 0) return;
  const int64_t total = gInUse.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta < 0) return;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (total > peak && !gPeak.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
  }
  const int64_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit > 0 && total > limit && account_ != nullptr) pressure(total);
}

Account::Account(Holder* holder) : holder_(holder) {
  owner.account_ = this;
  queue.account_ = this;
  std::lock_guard<std::mutex> l(listMu());
  next_ = gFirst;
  if (gFirst) gFirst->prev_ = this;
  gFirst = this;
}

Account::~Account() {
  {
    std::lock_guard<std::mutex> l(listMu());
    if (prev_) {
      prev_->next_ = next_;
    } else {
      gFirst = next_;
    }
    if (next_) next_->prev_ = prev_;
  }
  // Whoever last wrote each meter is done with it: the holder is going.
  owner.account_ = nullptr;
  queue.account_ = nullptr;
  owner.Set(0);
  queue.Set(0);
}

void Account::GaveUp(int64_t bytes) {
  // What was freed lies in the arena of the thread that made it, where other
  // threads would not reuse it: the pages go back to the system.
  if (bytes >= kTrimBytes) malloc_trim(0);
  gGiveUps.fetch_add(1, std::memory_order_relaxed);
  if (bytes > 0) gBytesGivenUp.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
  asked_.store(false, std::memory_order_release);
}

}  // namespace twa::budget
