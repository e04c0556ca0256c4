// The ticker hub: one shared clock for every periodic task.
//
// Threads: the hub's clock runs on a thread of its own (started by New,
// joined when the hub is destroyed). Subscribers read their tick queues on
// their own threads. One lock per hub guards the map and every
// subscription's fields; delivery never waits on a subscriber: a tick still
// untaken when the next one comes is replaced and counted as dropped.
//
// Ownership: New returns a shared hub. A subscription keeps its hub alive
// until it is withdrawn (Unsubscribe), and the hub keeps its registered
// subscriptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/duration.h"
#include "base/format.h"

namespace twa::polytick {

using Tick = std::chrono::system_clock::time_point;
using TickChan = Chan<Tick>;

class Ticker;
namespace internal {
struct TickerAccess;
}

// Delivery history of a subscription with a loss policy: one bit per
// delivery, newest in bit 0.
struct movingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;
  int SuccessPct() const;
};

// One named subscription to the hub.
class Subscriber {
 public:
  // The tick queue; the first call marks the subscription started, and only
  // started subscriptions receive ticks. Closed when the hub stops, when the
  // name is subscribed again, or by the loss policy.
  TickChan& C();
  const std::string& Name() const { return name_; }
  // Closes the tick queue now (the subscription stays registered).
  void Nuke();
  // Loss policy: close the queue once delivery success over the last 32
  // deliveries falls below pct percent. pct <= 0 removes the policy.
  void NukeOnDroppedRate(int pct);
  bool NukedByDroppedRate();
  // Deliver one tick out of every n hub ticks (n < 1 means 1).
  void SetPeriod(int n);
  // Withdraws the subscription; idempotent. A superseded subscription leaves
  // its successor's registration alone.
  void Unsubscribe();

  Subscriber(std::shared_ptr<Ticker> owner, std::string name);

 private:
  friend class Ticker;
  TickChan ch_{1};
  std::shared_ptr<Ticker> owner_;
  std::string name_;
  // All below guarded by owner_->mux_.
  bool started_ = false;
  bool chClosed_ = false;
  bool unsubscribed_ = false;
  bool nukedByLostTicks_ = false;
  bool lastTickLost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticksToSkip_ = 0;
  int64_t minSuccessPct_ = 0;
  movingAverage successPct_;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ticks lost by all subscriptions since the hub was made.
  int64_t Dropped();
  // Every registered subscription's lost ticks, plus "ticker": the total.
  std::map<std::string, int64_t> DroppedDetails();
  // A subscription without ticks: its queue is closed at once, but it holds
  // up FinishCh until it is withdrawn.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  // Closed once the hub is stopped and no subscription is registered.
  Signal& FinishCh() { return finishCh_; }
  bool IsSubscribed(const std::string& name);
  // Stops the clock and closes every tick queue; idempotent.
  void Stop();
  Signal& StopCh() { return stopCh_; }
  bool Stopped();
  // Registers name, superseding (closing) an earlier subscription of that
  // name and carrying over its lost-tick count.
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);

  // "polytick.ticker{subscribers:{a(chClosed:false),...}, stopChClosed:false,
  //  finishChClosed:false, dropped:0}"
  std::string String();
  void FormatTo(std::string& out, const FmtSpec&) const;

 private:
  friend class Subscriber;
  friend struct internal::TickerAccess;
  friend std::shared_ptr<Ticker> New(Duration period, Duration offset);
  struct PrivateTag {};

 public:
  Ticker(PrivateTag, Duration period);

 private:
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry);
  void run(Duration offset);
  void deliver(Tick t);
  void closeAllLocked();
  void unsubscribe(Subscriber* s);
  std::string stringLocked() const;

  const Duration period_;
  mutable std::mutex mux_;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  bool ticking_ = false;  // the periodic timer exists
  bool manual_ = false;   // no clock thread: ticks come from tests
  Signal stopCh_;
  Signal finishCh_;
  bool stopChClosed_ = false;
  bool finishChClosed_ = false;
  int64_t dropped_ = 0;
  std::thread clock_;
};

// Creates the hub and starts its clock. With offset >= 0 the first tick
// comes at once after aligning to Unix time modulo period == offset; with
// offset < 0 it comes one period after the start. period must be positive
// (a Fault otherwise). The agent uses New(1s, 1s): ticks on whole seconds.
std::shared_ptr<Ticker> New(Duration period, Duration offset);

}  // namespace twa::polytick
