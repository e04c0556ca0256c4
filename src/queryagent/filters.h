// The sampling filters. Each is a small value with its own state, owned and
// used by the sampler task only (no locks). The sampler builds the chain in a
// fixed order; filters an option leaves out are simply not added.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "queryagent/filter.h"
#include "sketch/sketch.h"

namespace re2 {
class RE2;
}

namespace twa::queryagent {

// Passes the result through unchanged.
class DummyFilter : public Filter {
 public:
  Result Check(WallTime, const Event&, Result r) override { return r; }
};

// Only plain queries and executions can be sampled; an empty text is
// uninteresting.
class EligibleFilter : public Filter {
 public:
  Result Check(WallTime now, const Event& e, Result r) override;
};

// Samples queries slower than the threshold; durations the decoder marks as
// implausible (0 or exactly 1 µs) are uninteresting.
class LongRunningFilter : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(WallTime now, const Event& e, Result r) override;

 private:
  double threshold_;
};

// Samples each query about once per sampleInterval seconds, at most 5 per
// second overall. uniform returns values in [0, 1); tests inject it.
class ProbabilityFilter : public Filter {
 public:
  ProbabilityFilter(double sampleIntervalSeconds, sketch::lastseen32::Sketch sk,
                    std::function<double()> uniform = {});
  Result Check(WallTime now, const Event& e, Result r) override;

 private:
  // Which queries were stored since the stored second last changed: all
  // their cells still hold that second, so a query seen again in it is
  // settled without reading the sketch (a busy server repeats its queries
  // many times a second).
  struct Stored {
    uint64_t id = 0;
    uint64_t run = 0;  // 0: never
  };
  static constexpr size_t kStoredSlots = 1024;

  double sampleInterval_;
  sketch::lastseen32::Sketch sketch_;
  std::vector<Stored> stored_ = std::vector<Stored>(kStoredSlots);
  uint32_t storedSecond_ = 0;
  uint64_t run_ = 1;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  std::function<double()> uniform_;
};

// Errors, warnings and malformed queries are important.
class ErrorFilter : public Filter {
 public:
  Result Check(WallTime now, const Event& e, Result r) override;
};

// At most max important samples a minute (and max audited ones besides), and
// each non-audited query at most once a minute.
class LimitFilter : public Filter {
 public:
  LimitFilter(uint32_t max, sketch::lastseen32::Sketch sampled);
  Result Check(WallTime now, const Event& e, Result r) override;

 private:
  sketch::lastseen32::Sketch sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

// Audits queries whose text matches the pattern (and, from then on, every
// event of those queries), at most one audited sample per query and second.
class AuditFilter : public Filter {
 public:
  AuditFilter(std::unique_ptr<re2::RE2> pattern, sketch::lastseen32::Sketch sampled);
  ~AuditFilter() override;
  Result Check(WallTime now, const Event& e, Result r) override;

 private:
  sketch::lastseen32::Sketch sampled_;
  std::unordered_set<uint64_t> audited_;
  std::unique_ptr<re2::RE2> pattern_;
};

// Audits each (query, user) pair on its first appearance and again after an
// hour without it.
class AuditFirst : public Filter {
 public:
  explicit AuditFirst(sketch::lastseen32::Sketch sk) : sketch_(std::move(sk)) {}
  Result Check(WallTime now, const Event& e, Result r) override;

 private:
  sketch::lastseen32::Sketch sketch_;
};

// Always samples the listed query identifiers.
class DebugQueriesFilter : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(WallTime now, const Event& e, Result r) override;
  const std::unordered_set<uint64_t>& IDs() const { return ids_; }

 private:
  std::unordered_set<uint64_t> ids_;
};

// Parses the debug-queries option: pieces separated by spaces, each a
// decimal number or exactly 16 hexadecimal digits; 0 is left out. Bad pieces
// are skipped with a warning.
std::unordered_set<uint64_t> ParseDebugQueries(std::string_view value);

// Ends the chain for events nothing chose to sample.
class DropUnsampledFilter : public Filter {
 public:
  Result Check(WallTime now, const Event& e, Result r) override;
};

// Drops the agent's own explain probes.
class DropTarnwellQueriesFilter : public Filter {
 public:
  Result Check(WallTime now, const Event& e, Result r) override;
};

// Keeps texts the whitelist matches (all, without one) unless the blacklist
// matches. Patterns match anywhere in the text.
class PatternFilter : public Filter {
 public:
  PatternFilter(std::unique_ptr<re2::RE2> whitelist, std::unique_ptr<re2::RE2> blacklist);
  ~PatternFilter() override;
  Result Check(WallTime now, const Event& e, Result r) override;

 private:
  std::unique_ptr<re2::RE2> whitelist_;
  std::unique_ptr<re2::RE2> blacklist_;
};

namespace limit {
// A DummyFilter when max ≤ 0, else a LimitFilter with a sketch of size max.
std::unique_ptr<Filter> New(int64_t max);
}  // namespace limit

namespace audit {
// The error reads "Invalid audit pattern: " and the compiler's message, the
// line start-up logs before it ends.
std::expected<std::unique_ptr<AuditFilter>, Error> New(std::string_view pattern);
}  // namespace audit

namespace pattern {
// An empty text means no list of that kind. The error reads "Invalid
// whitelist pattern: " or "Invalid blacklist pattern: " and the compiler's
// message.
std::expected<std::unique_ptr<PatternFilter>, Error> New(std::string_view whitelist,
                                                         std::string_view blacklist);
}  // namespace pattern

}  // namespace twa::queryagent
