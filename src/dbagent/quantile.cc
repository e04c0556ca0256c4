#include "dbagent/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace twa::dbagent {

QuantileStream::QuantileStream(std::vector<QuantileTarget> targets)
    : targets_(std::move(targets)) {}

// f(r, n): the rank error allowed at rank r, the tightest over all targets.
double QuantileStream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (const auto& t : targets_) {
    double f = (t.quantile * n_ <= r) ? (2 * t.epsilon * r) / t.quantile
                                      : (2 * t.epsilon * (n_ - r)) / (1 - t.quantile);
    m = std::min(m, f);
  }
  return m;
}

void QuantileStream::Insert(double v) {
  // Reserve lazily: most families see a handful of values per second.
  if (buf_.capacity() == 0) buf_.reserve(16);
  buf_.push_back(v);
  if (buf_.size() == kBufferSize) Flush();
}

void QuantileStream::Flush() {
  if (buf_.empty()) return;
  std::sort(buf_.begin(), buf_.end());
  Merge();
  buf_.clear();
  Compress();
}

// Merges the sorted buffer into the summary in one linear pass. A value
// below the summary's minimum or above its maximum has an exact rank (Δ 0);
// one in between may be off by what the invariant allows at its rank.
void QuantileStream::Merge() {
  scratch_.clear();
  scratch_.reserve(summary_.size() + buf_.size());
  double r = 0;  // rank before the next output tuple
  size_t i = 0;
  for (double v : buf_) {
    while (i < summary_.size() && summary_[i].value <= v) {
      r += summary_[i].width;
      scratch_.push_back(summary_[i++]);
    }
    n_ += 1;
    double delta = 0;
    if (i > 0 && i < summary_.size()) delta = std::max(0.0, std::floor(Invariant(r)) - 1);
    scratch_.push_back({v, 1, delta});
    r += 1;
  }
  while (i < summary_.size()) scratch_.push_back(summary_[i++]);
  summary_.swap(scratch_);
}

// Folds a tuple into its right neighbour while the pair's combined
// uncertainty stays within the invariant. The extremes are kept.
void QuantileStream::Compress() {
  size_t size = summary_.size();
  if (size < 3) return;
  size_t out = size - 1;  // summary_[out] receives the current right tuple
  Tuple x = summary_[size - 1];
  double r = n_ - 1 - x.width;
  for (size_t i = size - 2; i >= 1; --i) {
    const Tuple c = summary_[i];
    if (c.width + x.width + x.delta <= Invariant(r)) {
      x.width += c.width;
    } else {
      summary_[out--] = x;
      x = c;
    }
    r -= c.width;
  }
  summary_[out] = x;
  // summary_[0] (the minimum) stays; close the gap after it.
  size_t kept = size - out;
  std::move(summary_.begin() + static_cast<std::ptrdiff_t>(out), summary_.end(),
            summary_.begin() + 1);
  summary_.resize(kept + 1);
}

double QuantileStream::Query(double q) {
  if (summary_.empty()) {
    size_t l = buf_.size();
    if (l == 0) return 0;
    // Nearest rank: the smallest value with at least q·l values at or below it.
    auto i = static_cast<size_t>(std::ceil(static_cast<double>(l) * q));
    if (i > 0) --i;
    if (i >= l) i = l - 1;
    std::nth_element(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(i), buf_.end());
    return buf_[i];
  }
  Flush();
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  const Tuple* p = &summary_[0];
  double r = 0;
  for (size_t i = 1; i < summary_.size(); ++i) {
    const Tuple& c = summary_[i];
    r += p->width;
    if (r + c.width + c.delta > t) return p->value;
    p = &c;
  }
  return p->value;
}

void QuantileStream::Reset() {
  buf_.clear();
  summary_.clear();
  n_ = 0;
}

}  // namespace twa::dbagent
