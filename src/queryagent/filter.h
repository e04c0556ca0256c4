// Sampling decisions: a Result bit set passed along a chain of filters.
//
// The chain and its filters belong to the sampler task; nothing here takes a
// lock or is safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "redis/query_event.h"

namespace twa::queryagent {

// What a filter may ask of a query: every QueryEvent is an Event.
using Event = redis::QueryEvent;
using WallTime = redis::WallTime;

class Result {
 public:
  static constexpr uint8_t DROP = 0x01;
  static constexpr uint8_t SAMPLE = 0x02;
  static constexpr uint8_t IMPORTANT = 0x04;
  static constexpr uint8_t AUDIT = 0x08;
  static constexpr uint8_t RATELIMITED = 0x10;
  static constexpr uint8_t UNIMPORTANT = 0x20;

  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t Bits() const { return bits_; }
  constexpr Result With(uint8_t b) const { return Result(bits_ | b); }
  constexpr Result Without(uint8_t b) const { return Result(bits_ & ~b); }

  constexpr bool Drop() const { return bits_ & DROP; }
  constexpr bool Sample() const { return bits_ & SAMPLE; }
  constexpr bool Important() const { return bits_ & IMPORTANT; }
  constexpr bool Audit() const { return (bits_ & (IMPORTANT | AUDIT)) == (IMPORTANT | AUDIT); }
  constexpr bool RateLimited() const { return bits_ & RATELIMITED; }
  constexpr bool Unimportant() const { return (bits_ & (UNIMPORTANT | IMPORTANT)) == UNIMPORTANT; }

  // "[PASSTHROUGH]" for 0, else the labels joined by "|" in brackets.
  std::string String() const;
  void FormatTo(std::string& out, const FmtSpec&) const { out += String(); }

  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(WallTime now, const Event& event, Result r) = 0;
};

// Runs the filters in order until one sets DROP.
class FilterChain {
 public:
  FilterChain() = default;
  explicit FilterChain(std::vector<std::unique_ptr<Filter>> filters)
      : filters_(std::move(filters)) {}

  // A null filter (one the options leave out) is not added.
  void Add(std::unique_ptr<Filter> f) {
    if (f) filters_.push_back(std::move(f));
  }
  size_t Len() const { return filters_.size(); }
  const Filter* At(size_t i) const { return filters_[i].get(); }

  Result Check(WallTime now, const Event& event) {
    Result r;
    for (auto& f : filters_) {
      r = f->Check(now, event, r);
      if (r.Drop()) break;
    }
    return r;
  }

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

// Unix second of t truncated to 32 bits, and the Unix minute.
uint32_t UnixSecond32(WallTime t);
uint32_t UnixMinute32(WallTime t);

}  // namespace twa::queryagent
