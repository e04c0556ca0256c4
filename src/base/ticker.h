// A periodic timer: a thread that offers a tick on a queue of capacity 1
// every period, dropping a tick the reader has not taken yet. A tick is the
// wall-clock time it was offered, or Unit for a plain signal. Stops (and
// joins) on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/chan.h"
#include "base/duration.h"

namespace twa {

template <class T = std::chrono::system_clock::time_point>
class Ticker {
 public:
  // The first tick comes at initialDelay + period.
  explicit Ticker(Duration period, Duration initialDelay = Duration::zero())
      : period_(period), th_([this, initialDelay] { run(initialDelay); }) {}
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Chan<T>& C() { return c_; }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

 private:
  static T tick() {
    if constexpr (std::is_same_v<T, Unit>) {
      return Unit{};
    } else {
      return std::chrono::system_clock::now();
    }
  }

  void run(Duration initialDelay) {
    auto next = std::chrono::steady_clock::now() + initialDelay + period_;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (cv_.wait_until(l, next, [this] { return stop_; })) return;
      c_.TrySend(tick());
      next += period_;
      // After a stall, skip the ticks that were missed rather than burst.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += period_;
    }
  }

  const Duration period_;
  Chan<T> c_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread th_;     // last: starts after the fields above exist
};

}  // namespace twa
