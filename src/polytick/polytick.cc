/*
 * A clock thread in run stamps each tick, and deliver offers it to the started subscriptions
 * through one-slot queues, counting what their readers missed. Subscription state changes under
 * the hub's mux_, and a flag beside each queue or signal is checked before Close, so none is
 * closed twice. Shutdown has two stages: Stop closes stopCh_ and the clock thread then closes the
 * tick queues, while finishCh_ waits until the last registered subscription is withdrawn.
 */
#include "polytick/polytick.h"

#include <bit>
#include <optional>
#include <vector>

#include "base/fault.h"
#include "polytick/internal/access.h"

namespace twa::polytick {

// Divides by a fixed 32 and rounds down: 29 set bits give 90, 28 give 87. A shorter history
// therefore reads too low, which is why deliver judges only a full one.
int movingAverage::SuccessPct() const { return std::popcount(val) * 100 / 32; }

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name)
    : owner_(std::move(owner)), name_(std::move(name)) {}

TickChan& Subscriber::C() {
  std::lock_guard<std::mutex> l(owner_->mux_);
  started_ = true;
  return ch_;
}

void Subscriber::Nuke() {
  std::lock_guard<std::mutex> l(owner_->mux_);
  if (!chClosed_) {
    chClosed_ = true;
    ch_.Close();
  }
}

void Subscriber::NukeOnDroppedRate(int pct) {
  std::lock_guard<std::mutex> l(owner_->mux_);
  minSuccessPct_ = pct > 0 ? pct : 0;
  // A new policy starts without history, so it cannot close the queue until 31 more deliveries are
  // recorded.
  successPct_ = movingAverage{};
  lastTickLost_ = false;
}

bool Subscriber::NukedByDroppedRate() {
  std::lock_guard<std::mutex> l(owner_->mux_);
  return nukedByLostTicks_;
}

void Subscriber::SetPeriod(int n) {
  std::lock_guard<std::mutex> l(owner_->mux_);
  period_ = n < 1 ? 1 : n;
  ticksToSkip_ = 0;
}

void Subscriber::Unsubscribe() { owner_->unsubscribe(this); }

Ticker::Ticker(PrivateTag, Duration period) : period_(period) {}

Ticker::~Ticker() {
  // Stop comes first because it wakes the clock thread that join waits for.
  Stop();
  if (clock_.joinable()) clock_.join();
}

int64_t Ticker::Dropped() {
  std::lock_guard<std::mutex> l(mux_);
  return dropped_;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() {
  std::lock_guard<std::mutex> l(mux_);
  std::map<std::string, int64_t> out;
  for (const auto& [name, s] : subscribers_) out[name] = s->dropped_;
  // Written last, so the total wins over a subscription that is itself named "ticker". It also
  // keeps the losses of withdrawn names and can exceed the sum of the others.
  out["ticker"] = dropped_;
  return out;
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) {
  return subscribe(name, false);
}

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) {
  return subscribe(name, true);
}

std::shared_ptr<Subscriber> Ticker::subscribe(const std::string& name, bool dry) {
  std::shared_ptr<Subscriber> s = std::make_shared<Subscriber>(shared_from_this(), name);
  std::shared_ptr<Subscriber> old;  // released after the lock
  std::lock_guard<std::mutex> l(mux_);
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    old = it->second;
    s->dropped_ = old->dropped_;
    if (!old->chClosed_) {
      // Superseded: its later Unsubscribe must leave the new entry alone.
      old->chClosed_ = true;
      old->ch_.Close();
      old->unsubscribed_ = true;
    }
  }
  // After a stop the clock thread may have closed the queues for the last time, so a late
  // subscription is closed here or its reader would wait forever.
  if (stopChClosed_ || dry) {
    s->chClosed_ = true;
    s->ch_.Close();
  }
  subscribers_[name] = s;
  return s;
}

bool Ticker::IsSubscribed(const std::string& name) {
  std::lock_guard<std::mutex> l(mux_);
  return subscribers_.count(name) != 0;
}

bool Ticker::Stopped() {
  std::lock_guard<std::mutex> l(mux_);
  return stopChClosed_;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> l(mux_);
  if (stopChClosed_) return;
  stopChClosed_ = true;
  stopCh_.Close();
  ticking_ = false;
  if (subscribers_.empty() && !finishChClosed_) {
    finishChClosed_ = true;
    finishCh_.Close();
  }
  // With a clock, run closes the tick queues once it sees stopCh_ closed; a manual hub has no such
  // thread.
  if (manual_) closeAllLocked();
}

void Ticker::unsubscribe(Subscriber* s) {
  // Dropping the map's reference can destroy the subscription and, through its owner_, the hub.
  // ~Ticker calls Stop, which locks mux_, so this must not happen under the lock.
  std::shared_ptr<Subscriber> removed;  // released after the lock
  std::lock_guard<std::mutex> l(mux_);
  if (!s->unsubscribed_) {
    s->unsubscribed_ = true;
    // Only our own entry: a superseded subscription whose queue was already
    // closed (so it was not marked) must not withdraw its successor.
    auto it = subscribers_.find(s->name_);
    if (it != subscribers_.end() && it->second.get() == s) {
      removed = std::move(it->second);
      subscribers_.erase(it);
    }
  }
  if (!s->chClosed_) {
    s->chClosed_ = true;
    s->ch_.Close();
  }
  // With a and b registered at Stop, withdrawing a leaves finishCh_ open and withdrawing b closes
  // it.
  if (stopChClosed_ && !finishChClosed_ && subscribers_.empty()) {
    finishChClosed_ = true;
    finishCh_.Close();
  }
}

void Ticker::closeAllLocked() {
  for (auto& [name, s] : subscribers_) {
    if (!s->chClosed_) {
      s->chClosed_ = true;
      s->ch_.Close();
    }
  }
}

void Ticker::deliver(Tick t) {
  std::lock_guard<std::mutex> l(mux_);
  for (auto& [name, sp] : subscribers_) {
    Subscriber& s = *sp;
    if (!s.started_ || s.chClosed_) continue;
    if (s.ticksToSkip_ > 0) {
      --s.ticksToSkip_;
      continue;
    }
    // With period_ 3 this becomes 2: two hub ticks only count down and the next one is delivered.
    s.ticksToSkip_ = s.period_ - 1;
    std::optional<Tick> pending;
    // Taking out an unread tick makes room for the new one and marks a loss. An empty queue counts
    // as a success, even at the first delivery.
    if (s.ch_.TryRecv(&pending) == TickChan::TryResult::kItem) {
      ++s.dropped_;
      ++dropped_;
      if (s.minSuccessPct_ > 0 && !s.lastTickLost_) {
        // A run of losses counts once.
        s.lastTickLost_ = true;
        s.successPct_.val <<= 1;
        uint32_t samples = s.successPct_.samples;
        if (samples <= 30) ++s.successPct_.samples;
        // samples is the count before this loss and stops at 31, so a verdict needs 32 recorded
        // bits. With a limit of 90, three losses among them give 90 and pass; four give 87 and
        // close the queue.
        if (samples > 30 && s.successPct_.SuccessPct() < s.minSuccessPct_) {
          s.nukedByLostTicks_ = true;
          s.chClosed_ = true;
          s.ch_.Close();
          continue;
        }
      }
    } else if (s.minSuccessPct_ > 0) {
      s.lastTickLost_ = false;
      s.successPct_.val = s.successPct_.val * 2 + 1;
      if (s.successPct_.samples < 31) ++s.successPct_.samples;
    }
    s.ch_.TrySend(t);
  }
}

void Ticker::run(Duration offset) {
  if (offset >= Duration::zero()) {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    Duration d = internal::alignDelay(now, period_, offset);
    // Waiting on stopCh_ too lets Stop cut the alignment sleep short; the check under the lock
    // then ends the thread.
    if (d > Duration::zero()) Select().Recv(stopCh_).Timeout(d).Wait();
  }
  {
    std::lock_guard<std::mutex> l(mux_);
    if (stopChClosed_) {
      closeAllLocked();
      return;
    }
    ticking_ = true;
  }
  // The timer's schedule: start + k*period. Ticks a slow delivery missed are
  // skipped, not bunched up.
  auto next = std::chrono::steady_clock::now() + period_;
  bool immediate = offset >= Duration::zero();
  for (;;) {
    Select sel;
    sel.Recv(stopCh_);
    if (immediate) {
      immediate = false;
      if (sel.Poll() == 0) break;
      deliver(std::chrono::system_clock::now());
      continue;
    }
    sel.Deadline(next);
    if (sel.Wait() == 0) break;
    deliver(std::chrono::system_clock::now());
    next += period_;
    auto now = std::chrono::steady_clock::now();
    // With a 1 s period, next at 5.0 and now at 7.3, 2 + 1 = 3 periods are added and the next tick
    // is due at 8.0.
    if (next <= now) next += ((now - next) / period_ + 1) * period_;
  }
  std::lock_guard<std::mutex> l(mux_);
  closeAllLocked();
}

// The caller holds mux_, which is not recursive, so this must not lock it again.
std::string Ticker::stringLocked() const {
  std::string subs;
  for (const auto& [name, s] : subscribers_) {
    if (!subs.empty()) subs += ',';
    AppendFormat(subs, "%s(chClosed:%v)", name, s->chClosed_);
  }
  return Format("polytick.ticker{subscribers:{%s}, stopChClosed:%v, finishChClosed:%v, dropped:%v}",
                subs, stopChClosed_, finishChClosed_, dropped_);
}

std::string Ticker::String() {
  std::lock_guard<std::mutex> l(mux_);
  return stringLocked();
}

void Ticker::FormatTo(std::string& out, const FmtSpec&) const {
  std::lock_guard<std::mutex> l(mux_);
  out += stringLocked();
}

std::shared_ptr<Ticker> New(Duration period, Duration offset) {
  // A zero period would divide by zero in alignDelay and in run's catch-up.
  if (period <= Duration::zero()) Panicf("polytick: period must be positive, got %v", period);
  auto t = std::make_shared<Ticker>(Ticker::PrivateTag{}, period);
  Ticker* raw = t.get();  // the clock never owns the hub: ~Ticker joins it
  t->clock_ = std::thread([raw, offset] { raw->run(offset); });
  return t;
}

namespace internal {

std::shared_ptr<Ticker> TickerAccess::NewManual(Duration period) {
  auto t = std::make_shared<Ticker>(Ticker::PrivateTag{}, period);
  t->manual_ = true;
  return t;
}

Duration alignDelay(int64_t unixNanos, Duration period, Duration offset) {
  int64_t p = period.count(), o = offset.count();
  // With a period of 10 s and an offset of 3 s, a remainder of 1 s waits 2 s and a remainder of 7
  // s waits 10 + 3 - 7 = 6 s.
  int64_t c = unixNanos % p;
  if (c == o) return Duration::zero();
  return Duration(c < o ? o - c : p + o - c);
}

}  // namespace internal
}  // namespace twa::polytick
