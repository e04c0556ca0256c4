// Typed FIFO queues with close, and a select over several of them.
//
// Chan<T> is safe for any number of senders and receivers on any threads.
// Capacity 0 is a hand-off: a send completes only when a receiver has taken
// the item. A one-shot signal is a Chan<Unit> that is closed; Close() reports
// whether this call was the one that closed it, so that only the first firing
// of a signal counts.
//
// Select waits on receive and send cases over several queues, optionally with
// a deadline, and performs exactly one ready case.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <vector>

namespace twa {

struct Unit {};

namespace chan_internal {

// One waiting Select. Queues poke it on every change of state. Shared, so
// that a queue may poke after letting go of its own lock (the Select may have
// ended by then): woken while the poker still held that lock, the Select's
// first move, trying the queue, would block on it at once.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Poke() {
    {
      std::lock_guard<std::mutex> l(mu);
      fired = true;
    }
    cv.notify_one();
  }
};

// A FIFO in one growing ring of slots: steady traffic through a queue
// allocates nothing (std::deque allocates a node every few items).
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    ::operator delete(slots_, std::align_val_t(alignof(T)));
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return slots_[head_]; }
  void push_back(T&& v) {
    if (size_ == cap_) grow();
    size_t at = head_ + size_;
    if (at >= cap_) at -= cap_;
    new (&slots_[at]) T(std::move(v));
    ++size_;
  }
  void pop_front() {
    slots_[head_].~T();
    if (++head_ == cap_) head_ = 0;
    --size_;
  }
  void clear() {
    while (size_ > 0) pop_front();
  }

 private:
  void grow() {
    const size_t cap = cap_ == 0 ? 16 : 2 * cap_;
    T* s = static_cast<T*>(::operator new(cap * sizeof(T), std::align_val_t(alignof(T))));
    for (size_t i = 0; i < size_; ++i) {
      T& old = slots_[(head_ + i) % cap_];
      new (&s[i]) T(std::move(old));
      old.~T();
    }
    ::operator delete(slots_, std::align_val_t(alignof(T)));
    slots_ = s;
    cap_ = cap;
    head_ = 0;
  }

  T* slots_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace chan_internal

class ChanBase {
 public:
  virtual ~ChanBase() = default;
  void AddWaiter(std::shared_ptr<chan_internal::Waiter> w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.push_back(std::move(w));
  }
  void RemoveWaiter(const chan_internal::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].get() == w) {
        waiters_[i] = waiters_.back();
        waiters_.pop_back();
        return;
      }
    }
  }

 protected:
  // Called with mu_ held after any change that may make a case ready.
  void PokeWaiters() {
    for (auto& w : waiters_) w->Poke();
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<chan_internal::Waiter>> waiters_;
};

template <class T>
class Chan : public ChanBase {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }
  size_t Len() {
    std::lock_guard<std::mutex> l(mu_);
    return cap_ == 0 ? 0 : q_.size();
  }
  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  // Blocks until the item is queued (or, for capacity 0, taken).
  // Returns false when the queue is or becomes closed; the item is dropped.
  bool Send(T v) {
    std::unique_lock<std::mutex> l(mu_);
    if (cap_ == 0) return HandOff(l, std::move(v));
    WaitForRoomLocked(l);
    if (closed_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Queues every item of *items in order, waiting for room as needed: one
  // lock and at most one wake-up for each stretch that fits. Returns false
  // when the queue is or becomes closed; the items not queued by then are
  // dropped. *items is left empty (its capacity is kept).
  bool SendBatch(std::vector<T>* items) {
    bool ok = true;
    if (cap_ == 0) {
      for (auto& v : *items) {
        if (ok) ok = Send(std::move(v));
      }
      items->clear();
      return ok;
    }
    std::unique_lock<std::mutex> l(mu_);
    const size_t n = items->size();
    size_t i = 0;
    int wake = 0;  // receivers to wake once the lock is let go: 0, 1 or all (2)
    // Selects to poke then; a thread's list is reused from call to call.
    thread_local std::vector<std::shared_ptr<chan_internal::Waiter>> poke;
    while (i < n) {
      WaitForRoomLocked(l);
      if (closed_) {
        ok = false;
        break;
      }
      const size_t take = std::min(cap_ - q_.size(), n - i);
      for (size_t k = 0; k < take; ++k) q_.push_back(std::move((*items)[i++]));
      if (recvWaiting_ > 0) wake = take == 1 ? std::max(wake, 1) : 2;
      if (i < n) {
        // More to queue: the receivers must run now to make room.
        if (wake > 0) notEmpty_.notify_all();
        wake = 0;
        if (!waiters_.empty()) PokeWaiters();
      } else {
        poke = waiters_;
      }
    }
    l.unlock();
    // Woken after the unlock, a receiver does not block on the lock at once.
    if (wake == 1) notEmpty_.notify_one();
    if (wake == 2) notEmpty_.notify_all();
    for (auto& w : poke) w->Poke();
    poke.clear();
    items->clear();
    return ok;
  }

  // Like Send, but a waiting receiver is left asleep until the queue is half
  // full, so that one wake-up serves many items. The sender owes the queue a
  // Wake() once it has nothing more to send for now.
  bool SendQuiet(T v) {
    std::unique_lock<std::mutex> l(mu_);
    if (cap_ == 0) return HandOff(l, std::move(v));
    WaitForRoomLocked(l);
    if (closed_) return false;
    q_.push_back(std::move(v));
    if (recvWaiting_ > 0 && !woken_ && 2 * q_.size() >= cap_) {
      woken_ = true;
      notEmpty_.notify_one();
    }
    if (!waiters_.empty()) PokeWaiters();
    return true;
  }

  // Wakes a receiver that waits while items are queued (see SendQuiet).
  void Wake() {
    std::lock_guard<std::mutex> l(mu_);
    if (recvWaiting_ > 0 && !woken_ && !q_.empty()) {
      woken_ = true;
      notEmpty_.notify_all();
    }
  }

  // Queues, in order, as many items of *items as fit without waiting, with
  // at most one wake-up; returns how many. The rest are dropped and *items
  // is left empty (its capacity is kept).
  size_t TrySendBatch(std::vector<T>* items) {
    size_t sent = 0;
    if (cap_ == 0) {
      for (auto& v : *items) {
        if (TrySend(std::move(v))) ++sent;
      }
      items->clear();
      return sent;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!closed_) sent = QueueWhatFitsLocked(*items);
    }
    items->clear();
    return sent;
  }

  // Queues, in order, as many items from the front of *items as fit without
  // waiting, with at most one wake-up, and takes them out of *items: the
  // rest stay there, for a later call. Returns how many were queued. A
  // closed queue takes none and *items is emptied.
  size_t SendWhatFits(std::vector<T>* items) {
    size_t sent = 0;
    if (cap_ == 0) {
      while (sent < items->size() && TrySend(std::move((*items)[sent]))) ++sent;
      if (sent < items->size() && Closed()) items->clear();
    } else {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) {
        items->clear();
        return 0;
      }
      sent = QueueWhatFitsLocked(*items);
    }
    if (!items->empty()) items->erase(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(sent));
    return sent;
  }

  // Queues the item only when that needs no waiting.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    return TrySendLocked(v);
  }

  // Blocks for an item; nullopt when the queue is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> l(mu_);
    WaitForItemLocked(l);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Like Recv, but gives up at the deadline; *timedOut tells which.
  template <class Clock, class Dur>
  std::optional<T> RecvUntil(std::chrono::time_point<Clock, Dur> deadline, bool* timedOut) {
    std::unique_lock<std::mutex> l(mu_);
    *timedOut = !WaitForItemUntilLocked(l, deadline);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  enum class TryResult { kItem, kEmpty, kClosed };
  // Takes an item without waiting.
  TryResult TryRecv(std::optional<T>* out) {
    std::lock_guard<std::mutex> l(mu_);
    return TryRecvLocked(out);
  }

  // Appends up to max queued items to *out under one lock, without waiting.
  // kItem when at least one was taken.
  TryResult TryRecvBatch(std::vector<T>* out, size_t max) {
    std::lock_guard<std::mutex> l(mu_);
    return TakeBatchLocked(out, max);
  }

  // Waits for at least one item, then appends up to max queued items to
  // *out. Returns how many; 0 when the queue is closed and empty.
  size_t RecvBatch(std::vector<T>* out, size_t max) {
    std::unique_lock<std::mutex> l(mu_);
    WaitForItemLocked(l);
    size_t before = out->size();
    TakeBatchLocked(out, max);
    return out->size() - before;
  }

  // Like RecvBatch, but gives up at the deadline: 0 then, with *timedOut
  // set (0 with it clear: the queue is closed and empty).
  template <class Clock, class Dur>
  size_t RecvBatchUntil(std::vector<T>* out, size_t max,
                        std::chrono::time_point<Clock, Dur> deadline, bool* timedOut) {
    std::unique_lock<std::mutex> l(mu_);
    *timedOut = !WaitForItemUntilLocked(l, deadline);
    if (*timedOut) return 0;
    size_t before = out->size();
    TakeBatchLocked(out, max);
    return out->size() - before;
  }

  // Closes the queue: pending items stay readable, senders fail.
  // Returns true for the call that closed it.
  bool Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
    PokeWaiters();
    return true;
  }

  // Select support: non-blocking attempts made while a Select waits.
  TryResult SelectRecv(std::optional<T>* out) { return TryRecv(out); }
  // 1 sent, 0 not ready, -1 closed.
  int SelectSend(T& v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return -1;
    return TrySendLocked(v) ? 1 : 0;
  }

 private:
  // Waits until the queue has room or is closed. A receiver left asleep by
  // SendQuiet is woken first: it is the one to make room.
  void WaitForRoomLocked(std::unique_lock<std::mutex>& l) {
    while (!closed_ && q_.size() >= cap_) {
      if (recvWaiting_ > 0) notEmpty_.notify_all();
      ++sendWaiting_;
      notFull_.wait(l);
      --sendWaiting_;
    }
  }

  bool TrySendLocked(T& v) {
    if (closed_) return false;
    if (cap_ == 0) {
      // A hand-off succeeds only when a receiver is already waiting for it.
      if (recvWaiting_ == 0 || !q_.empty()) return false;
      PushLocked(std::move(v));
      return true;
    }
    if (q_.size() >= cap_) return false;
    PushLocked(std::move(v));
    return true;
  }

  TryResult TryRecvLocked(std::optional<T>* out) {
    if (!q_.empty()) {
      out->emplace(PopLocked());
      return TryResult::kItem;
    }
    return closed_ ? TryResult::kClosed : TryResult::kEmpty;
  }

  // Waits, holding the lock through l, while the queue is empty and open.
  void WaitForItemLocked(std::unique_lock<std::mutex>& l) {
    while (q_.empty() && !closed_) {
      ++recvWaiting_;
      if (cap_ == 0) PokeWaiters();  // a hand-off sender in a Select may go now
      notEmpty_.wait(l);
      --recvWaiting_;
      woken_ = false;
    }
  }

  // Like WaitForItemLocked, up to the deadline: false when it passed with
  // the queue still empty and open.
  template <class Clock, class Dur>
  bool WaitForItemUntilLocked(std::unique_lock<std::mutex>& l,
                              std::chrono::time_point<Clock, Dur> deadline) {
    while (q_.empty() && !closed_) {
      ++recvWaiting_;
      if (cap_ == 0) PokeWaiters();
      auto st = notEmpty_.wait_until(l, deadline);
      --recvWaiting_;
      woken_ = false;
      if (st == std::cv_status::timeout && q_.empty() && !closed_) return false;
    }
    return true;
  }

  // Queues as many items from the front of items as the open queue (with
  // capacity) has room for, with at most one wake-up; returns how many.
  size_t QueueWhatFitsLocked(std::vector<T>& items) {
    const size_t n = std::min(cap_ - std::min(cap_, q_.size()), items.size());
    for (size_t k = 0; k < n; ++k) q_.push_back(std::move(items[k]));
    if (n > 0) {
      if (recvWaiting_ > 0) notEmpty_.notify_all();
      if (!waiters_.empty()) PokeWaiters();
    }
    return n;
  }

  TryResult TakeBatchLocked(std::vector<T>* out, size_t max) {
    if (q_.empty()) return closed_ ? TryResult::kClosed : TryResult::kEmpty;
    size_t n = std::min(max, q_.size());
    for (size_t i = 0; i < n; ++i) {
      out->push_back(std::move(q_.front()));
      q_.pop_front();
    }
    // One wake-up for the whole batch.
    if (cap_ == 0) {
      popped_ += n;
      taken_.notify_all();
    }
    if (sendWaiting_ > 0) notFull_.notify_all();
    if (!waiters_.empty()) PokeWaiters();
    return TryResult::kItem;
  }

  bool HandOff(std::unique_lock<std::mutex>& l, T&& v) {
    // One hand-off at a time occupies the slot.
    while (!closed_ && !q_.empty()) {
      ++sendWaiting_;
      notFull_.wait(l);
      --sendWaiting_;
    }
    if (closed_) return false;
    uint64_t ticket = ++pushed_;
    PushLocked(std::move(v));
    while (popped_ < ticket && !closed_) taken_.wait(l);
    if (popped_ < ticket) {
      // Closed before anyone took it: withdraw the item.
      q_.clear();
      return false;
    }
    return true;
  }

  void PushLocked(T&& v) {
    q_.push_back(std::move(v));
    if (recvWaiting_ > 0) notEmpty_.notify_one();
    if (!waiters_.empty()) PokeWaiters();
  }

  T PopLocked() {
    T v = std::move(q_.front());
    q_.pop_front();
    if (cap_ == 0) {
      ++popped_;
      taken_.notify_all();
    }
    if (sendWaiting_ > 0) notFull_.notify_one();
    if (!waiters_.empty()) PokeWaiters();
    return v;
  }

  const size_t cap_;
  chan_internal::Ring<T> q_;
  bool closed_ = false;
  int recvWaiting_ = 0;
  int sendWaiting_ = 0;
  bool woken_ = false;  // a waiting receiver was woken and has not run yet
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  std::condition_variable notEmpty_, notFull_, taken_;
};

using Signal = Chan<Unit>;

// Select: add cases in order, then Wait(). Wait returns the index of the case
// that ran, or -1 when the deadline passed first. A receive case on a closed,
// empty queue is ready and leaves its output empty (a fired signal).
class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T>
  Select& Recv(Chan<T>& ch, std::optional<T>* out = nullptr) {
    auto c = std::make_unique<RecvCase<T>>();
    c->ch = &ch;
    c->out = out;
    cases_.push_back(std::move(c));
    return *this;
  }
  // The item is moved into the queue only when this case runs.
  template <class T>
  Select& Send(Chan<T>& ch, T& item, bool* closed = nullptr) {
    auto c = std::make_unique<SendCase<T>>();
    c->ch = &ch;
    c->item = &item;
    c->closed = closed;
    cases_.push_back(std::move(c));
    return *this;
  }
  template <class Clock, class Dur>
  Select& Deadline(std::chrono::time_point<Clock, Dur> d) {
    deadline_ = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(
        std::chrono::steady_clock::now() + (d - Clock::now()));
    return *this;
  }
  template <class Rep, class Per>
  Select& Timeout(std::chrono::duration<Rep, Per> d) {
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return *this;
  }

  // Runs one ready case without waiting; -1 when none is ready.
  int Poll() { return TryAll(); }

  int Wait() {
    int r = TryAll();
    if (r >= 0) return r;
    auto sw = std::make_shared<chan_internal::Waiter>();
    chan_internal::Waiter& w = *sw;
    for (auto& c : cases_) c->Base()->AddWaiter(sw);
    for (;;) {
      r = TryAll();
      if (r >= 0) break;
      std::unique_lock<std::mutex> l(w.mu);
      if (!w.fired) {
        if (deadline_) {
          if (w.cv.wait_until(l, *deadline_) == std::cv_status::timeout && !w.fired) {
            l.unlock();
            r = TryAll();
            break;
          }
        } else {
          w.cv.wait(l);
        }
      }
      w.fired = false;
    }
    for (auto& c : cases_) c->Base()->RemoveWaiter(&w);
    return r;
  }

 private:
  struct Case {
    virtual ~Case() = default;
    virtual bool Try() = 0;
    virtual ChanBase* Base() = 0;
  };
  template <class T>
  struct RecvCase : Case {
    Chan<T>* ch;
    std::optional<T>* out;
    bool Try() override {
      std::optional<T> v;
      auto r = ch->SelectRecv(&v);
      if (r == Chan<T>::TryResult::kEmpty) return false;
      if (out) *out = std::move(v);
      return true;
    }
    ChanBase* Base() override { return ch; }
  };
  template <class T>
  struct SendCase : Case {
    Chan<T>* ch;
    T* item;
    bool* closed;
    bool Try() override {
      int r = ch->SelectSend(*item);
      if (r == 0) return false;
      if (closed) *closed = (r < 0);
      return true;
    }
    ChanBase* Base() override { return ch; }
  };

  int TryAll() {
    for (size_t i = 0; i < cases_.size(); ++i)
      if (cases_[i]->Try()) return static_cast<int>(i);
    return -1;
  }

  std::vector<std::unique_ptr<Case>> cases_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace twa
