// QueryEvent: one completed query as every consumer of the query pipeline
// sees it, and Tag, one tag of a query.
//
// Ownership and threads. A protocol decoder builds an event on its connection
// tracker's thread and, once the event is complete, moves it onto the shared
// query-event queue as a QueryEventPtr. From then on the event is immutable:
// the fan-out hands the same pointer to several consumers, which may read it
// from any thread at the same time without locks. The event lives as long as
// the last consumer holds a pointer to it. The count of its pointers lives in
// the event itself. Moving a QueryEventPtr through a queue costs no
// allocation and no reference-count traffic; copying it (the fan-out) from the
// only pointer there is costs a plain store, and the last pointer to go
// releases the event without a locked instruction: an event shared by two
// consumers costs one atomic decrement in all.
//
// Text accessors return views into the event; they stay valid as long as the
// event does. Copy them before keeping them longer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/format.h"

namespace twa::redis {

// Wall-clock time of queries (capture time of the request).
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A query tag. Two tags are equal when both fields are equal.
struct Tag {
  std::string Name;
  std::string Value;

  friend bool operator==(const Tag&, const Tag&) = default;
  // %v: {name value}; %+v: {Name:name Value:value}.
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

// What the Prometheus endpoint adds to an event; zero or empty where unknown.
struct ExposedFacts {
  std::string_view server;  // the server endpoint, "address:port" (kept elsewhere)
  uint64_t replyBytes = 0;  // the reply's size, when it ended before the event left
  uint8_t errorClass = 0;   // redis/errclass.h; 0: not an error
  // An earlier reply on the connection that ended after its event left: the
  // verb it answered (static storage) and its size.
  std::string_view lateVerb;
  uint64_t lateBytes = 0;
};

// Read-only view of one completed query. Every operation is a pure accessor.
// Implementations that have no notion of a field return zero, false or empty.
class QueryEvent {
 public:
  QueryEvent() = default;
  // A copy is a new event: it has no pointers yet.
  QueryEvent(const QueryEvent&) noexcept {}
  QueryEvent& operator=(const QueryEvent&) noexcept { return *this; }
  virtual ~QueryEvent() = default;

  virtual std::string_view Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual twa::Duration Duration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual twa::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  // Client endpoint, "address:port".
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<Tag>& Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual WallTime Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const = 0;

  // What the Prometheus endpoint reads besides; null when not kept.
  virtual const ExposedFacts* Exposed() const { return nullptr; }

 protected:
  // Runs when the last pointer to the event lets go of it.
  virtual void Dispose() const { delete this; }
  // Makes a disposed event ready to be handed out again (pools).
  void ResetRefs() const { refs_.store(1, std::memory_order_relaxed); }

 private:
  template <class T>
  friend class EventRef;
  // Pointers to the event; a new one is adopted by its first.
  mutable std::atomic<uint32_t> refs_{1};
};

// Optional capability: protocol-internal data. Test with
// dynamic_cast<const QueryEventInternal*>(ev.get()); absence means none.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual const std::map<std::string, std::vector<uint8_t>>& Internal() const = 0;
};

// Optional capability: an execution plan. Test with
// dynamic_cast<const QueryEventWithPlan*>(ev.get()); absence means no plan.
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string_view Plan() const = 0;
};

// A shared owning pointer to an event of type T (a QueryEvent).
template <class T>
class EventRef {
 public:
  constexpr EventRef() noexcept = default;
  constexpr EventRef(std::nullptr_t) noexcept {}  // NOLINT: as a null pointer
  EventRef(const EventRef& o) noexcept : p_(o.p_) { share(); }
  EventRef(EventRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  EventRef(const EventRef<U>& o) noexcept : p_(o.get()) {  // NOLINT: as a T*
    share();
  }
  template <class U>
  EventRef(EventRef<U>&& o) noexcept : p_(o.release()) {}  // NOLINT: as a T*
  EventRef& operator=(EventRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~EventRef() { reset(); }

  // Takes over a new event (no pointer to it yet).
  static EventRef Adopt(T* e) noexcept { return EventRef(e); }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) {
      const QueryEvent* e = p;
      // The only pointer there is needs no locked decrement: no other can
      // appear while it alone exists.
      if (e->refs_.load(std::memory_order_acquire) == 1 ||
          e->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        e->Dispose();
      }
    }
  }
  // Gives up ownership without releasing.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const EventRef& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  explicit EventRef(T* p) noexcept : p_(p) {}
  void share() noexcept {
    if (p_ == nullptr) return;
    const QueryEvent* e = p_;
    // From the only pointer there is, nobody else reads or writes the count
    // (acquire: the owner that left it at 1 is done with the event).
    if (e->refs_.load(std::memory_order_acquire) == 1) {
      e->refs_.store(2, std::memory_order_relaxed);
    } else {
      e->refs_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  T* p_ = nullptr;
};

// A new event of type T on the heap, in its first pointer.
template <class T, class... Args>
EventRef<T> MakeEvent(Args&&... args) {
  return EventRef<T>::Adopt(new T(std::forward<Args>(args)...));
}

// The owning pointer events travel in. Immutable once sent.
using QueryEventPtr = EventRef<const QueryEvent>;

// Starts fetching the first cache lines of an event a few places ahead in a
// batch: events arrive from another core, and a consumer otherwise waits for
// every one of them at its first access.
inline void PrefetchEvent(const QueryEventPtr& e) {
  if (const auto* p = reinterpret_cast<const char*>(e.get())) {
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
  }
}
inline constexpr size_t kPrefetchAhead = 4;
// The shared query-event queue (capacity 1024, created at start-up).
using QueryEventChan = Chan<QueryEventPtr>;

// The query identifier as written in metric names and logs: 16 lower-case
// hexadecimal digits.
std::string QueryIDString(uint64_t id);

}  // namespace twa::redis
