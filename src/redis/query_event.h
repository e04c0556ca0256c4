// QueryEvent: one completed query as every consumer of the query pipeline
// sees it, and Tag, one tag of a query.
//
// Ownership and threads. A protocol decoder builds an event on its connection
// tracker's thread and, once the event is complete, moves it onto the shared
// query-event queue as a QueryEventPtr. From then on the event is immutable:
// the fan-out hands the same pointer to several consumers, which may read it
// from any thread at the same time without locks. The event lives as long as
// the last consumer holds a pointer to it. Moving a QueryEventPtr through a
// queue costs no allocation and no reference-count traffic; copying it (the
// fan-out) costs one atomic increment.
//
// Text accessors return views into the event; they stay valid as long as the
// event does. Copy them before keeping them longer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

// Read-only view of one completed query. Every operation is a pure accessor.
// Implementations that have no notion of a field return zero, false or empty.
class QueryEvent {
 public:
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

// The owning pointer events travel in. Immutable once sent.
using QueryEventPtr = std::shared_ptr<const QueryEvent>;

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
