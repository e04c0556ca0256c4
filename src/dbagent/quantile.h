// Targeted-quantile stream (Cormode, Korn, Muthukrishnan, Srivastava: "Effective
// computation of biased quantiles over data streams"). Values are first
// buffered; a full buffer is sorted, merged into the summary and the summary
// is compressed under the targeted invariant.
//
// Not thread-safe: one owner (the metric-family task).
#pragma once

#include <cstddef>
#include <vector>

namespace twa::dbagent {

struct QuantileTarget {
  double quantile;
  double epsilon;
};

class QuantileStream {
 public:
  static constexpr size_t kBufferSize = 500;

  // targets must be non-empty, each quantile in (0, 1).
  explicit QuantileStream(std::vector<QuantileTarget> targets);
  // The single target 0.99 with the given error.
  static QuantileStream P99(double epsilon) { return QuantileStream({{0.99, epsilon}}); }

  void Insert(double v);
  // An estimate of quantile q; 0 for an empty stream. Non-const: it may merge
  // the buffer into the summary.
  double Query(double q);
  // Empties buffer and summary; keeps allocated memory.
  void Reset();

  // Values inserted since the last reset.
  double Count() const { return n_ + static_cast<double>(buf_.size()); }
  // Tuples kept in the summary (for tests and memory checks).
  size_t SummarySize() const { return summary_.size(); }

 private:
  struct Tuple {
    double value;
    double width;  // g: rank difference to the previous tuple
    double delta;  // Δ: uncertainty of this tuple's rank
  };

  double Invariant(double r) const;
  void Flush();
  void Merge();
  void Compress();

  std::vector<QuantileTarget> targets_;
  std::vector<double> buf_;
  std::vector<Tuple> summary_;
  std::vector<Tuple> scratch_;
  double n_ = 0;  // values merged into the summary
};

}  // namespace twa::dbagent
