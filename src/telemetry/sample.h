// Metric points as every periodic producer reports them, and the helpers that
// clean metric-name components.
//
// A producer builds one Sample per report with a fresh Points map and hands it
// by value to the samples queue; the aggregator sender owns it from then on
// (it adds its own point to the map). Everything here is a plain value or a
// pure function, safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/chan.h"
#include "base/format.h"

namespace twa::telemetry {

// A second since 1970-01-01 UTC in 32 bits (wraps in 2106).
struct Ts {
  uint32_t sec = 0;

  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t s) : sec(s) {}

  // That second as a UTC calendar time with zero nanoseconds.
  std::chrono::system_clock::time_point Time() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(sec));
  }
  // A deterministic pseudo-random second in [t, t+n). n must be positive.
  // Agents that share a seed pick the same second; different seeds spread out.
  Ts RandomlyWithinNext(uint32_t n) const;
  Ts RandomlyWithinNext(uint32_t n, uint32_t seed) const;

  friend constexpr auto operator<=>(Ts, Ts) = default;
  // %v: the decimal seconds.
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

// The current wall-clock second, truncated to 32 bits.
Ts Now();
// The second of a given wall-clock time, truncated to 32 bits.
Ts TsOf(std::chrono::system_clock::time_point t);

// Type letters of a metric point.
inline constexpr uint8_t kTypeCount = 'c';  // amount over the interval the sample covers
inline constexpr uint8_t kTypeTotal = 'd';  // running total over the agent's life
inline constexpr uint8_t kTypeGauge = 'g';  // level or average at the sample's time
inline constexpr uint8_t kTypeTime = 't';   // duration in nanoseconds

// One metric point.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = kTypeGauge;
};

// Hash for looking points up by string_view without a temporary string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PointMap = std::unordered_map<std::string, Specimen, NameHash, std::equal_to<>>;

// One producer's report for one second. Points are keyed by metric name; the
// encoders send each Specimen's own Name, in no fixed order.
struct Sample {
  uint64_t Host = 0;  // the host-id option, 0 when unset
  Ts Timestamp;
  PointMap Points;

  int GetNumMetrics() const { return static_cast<int>(Points.size()); }
  bool Has(std::string_view name) const { return Points.contains(name); }
  // Adds or replaces the point keyed by its name.
  void Put(std::string name, double value, uint8_t type) {
    auto& p = Points[name];
    p.Value = value;
    p.Type = type;
    p.Name = std::move(name);
  }
};

// The samples queue (capacity 400 in the agent).
using SampleChan = Chan<Sample>;

// One point as written to the aggregator. Name is a view into the Sample the
// observation was made from and is valid only while that Sample lives.
struct Observation {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  uint8_t Type = kTypeGauge;
  Ts Timestamp;
  double Rate = 0;  // never set here; no encoder reads it
};

// Turns any text into a safe component of a dotted metric name: digits,
// lower-case letters and '?' are kept, upper-case letters lowered, every other
// byte becomes one '_' (runs collapse, a leading one is dropped).
// Rewrites the one copy it is given.
std::string ScrubMetricNameComponent(std::string s);

// Replaces every run of decimal digits by one '?'.
std::string DigestNumbers(std::string_view s);

}  // namespace twa::telemetry
