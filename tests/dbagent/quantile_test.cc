#include "dbagent/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace twa::dbagent {
namespace {

// The answer v is acceptable when one of its ranks in the sorted data lies
// within ε·n of the exact (nearest-rank) rank of q, rounded up to a whole rank
// (the query rule rounds its own allowance up).
void ExpectWithinRankBound(const std::vector<double>& data, double v, double q, double eps) {
  std::vector<double> s = data;
  std::sort(s.begin(), s.end());
  double n = static_cast<double>(s.size());
  double want = std::max(1.0, std::ceil(q * n));  // 1-based
  double lo = static_cast<double>(std::lower_bound(s.begin(), s.end(), v) - s.begin()) + 1;
  double hi = static_cast<double>(std::upper_bound(s.begin(), s.end(), v) - s.begin());
  ASSERT_GE(hi, lo) << "answer " << v << " is not one of the inserted values";
  double bound = std::ceil(eps * n);
  double err = (want < lo) ? lo - want : (want > hi ? want - hi : 0);
  EXPECT_LE(err, bound) << "n=" << n << " answer=" << v << " ranks [" << lo << "," << hi
                        << "] exact rank " << want;
}

struct Sequence {
  std::string name;
  std::function<std::vector<double>(size_t)> make;
};

std::vector<Sequence> Sequences() {
  return {
      {"sorted", [](size_t n) {
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i + 1);
         return v;
       }},
      {"reverse", [](size_t n) {
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(n - i);
         return v;
       }},
      {"constant", [](size_t n) { return std::vector<double>(n, 2e6); }},
      {"bimodal", [](size_t n) {
         // 98.5% fast around 100 µs, 1.5% slow around 50 ms, interleaved.
         std::mt19937_64 g(7);
         std::normal_distribution<double> fast(1e5, 1e4), slow(5e7, 5e6);
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = (g() % 1000 < 15) ? slow(g) : fast(g);
         return v;
       }},
      {"slow-tail-last", [](size_t n) {
         // The slow values all arrive at the end, after the summary formed.
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = (i >= n - n / 50) ? 1e9 + double(i) : double(i % 97);
         return v;
       }},
      {"sawtooth", [](size_t n) {
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>((i * 7919) % 1013);
         return v;
       }},
      {"microsecond-ties", [](size_t n) {
         // Response times as a capture gives them: a heavy tail, whole
         // microseconds, so long runs of equal values around the 99th percentile.
         std::mt19937_64 g(3);
         std::lognormal_distribution<double> d(std::log(1.5e5), 0.6);
         std::vector<double> v(n);
         for (auto& x : v) x = std::round(d(g) / 1000) * 1000;
         return v;
       }},
      {"uniform", [](size_t n) {
         std::mt19937_64 g(42);
         std::uniform_real_distribution<double> d(0, 1e7);
         std::vector<double> v(n);
         for (auto& x : v) x = d(g);
         return v;
       }},
  };
}

TEST(QuantileStream, EmptyAnswersZero) {
  auto s = QuantileStream::P99(0.01);
  EXPECT_EQ(s.Query(0.99), 0);
}

TEST(QuantileStream, SingleValue) {
  auto s = QuantileStream::P99(0.01);
  s.Insert(2e6);
  EXPECT_EQ(s.Query(0.99), 2e6);
}

TEST(QuantileStream, BufferedAnswerIsNearestRank) {
  struct Case {
    std::vector<double> in;
    double want;
  };
  std::vector<Case> cases = {
      {{5}, 5},
      {{1, 100}, 100},
      {{3, 1, 2}, 3},
  };
  // 200 values 1..200: the 99th percentile is the 198th value.
  Case c200;
  for (int i = 200; i >= 1; --i) c200.in.push_back(i);
  c200.want = 198;
  cases.push_back(c200);
  for (const auto& c : cases) {
    auto s = QuantileStream::P99(0.01);
    for (double v : c.in) s.Insert(v);
    EXPECT_EQ(s.Query(0.99), c.want) << "n=" << c.in.size();
  }
}

TEST(QuantileStream, AdversarialSequencesStayWithinRankBound) {
  for (double eps : {0.01, 0.001}) {
    for (const auto& seq : Sequences()) {
      for (size_t n : {1u, 2u, 99u, 499u, 500u, 501u, 1234u, 20000u, 75001u, 200000u}) {
        SCOPED_TRACE(seq.name + " n=" + std::to_string(n) + " eps=" + std::to_string(eps));
        auto data = seq.make(n);
        auto s = QuantileStream::P99(eps);
        for (double v : data) s.Insert(v);
        ExpectWithinRankBound(data, s.Query(0.99), 0.99, eps);
      }
    }
  }
}

TEST(QuantileStream, QueryBetweenInsertsKeepsBound) {
  // Querying flushes a partial buffer; later inserts must keep the bound.
  auto data = Sequences()[3].make(30000);
  auto s = QuantileStream::P99(0.01);
  for (size_t i = 0; i < data.size(); ++i) {
    s.Insert(data[i]);
    if (i % 777 == 776) {
      std::vector<double> prefix(data.begin(), data.begin() + static_cast<long>(i) + 1);
      SCOPED_TRACE("after " + std::to_string(i + 1));
      ExpectWithinRankBound(prefix, s.Query(0.99), 0.99, 0.01);
    }
  }
}

TEST(QuantileStream, SummaryStaysSmall) {
  auto s = QuantileStream::P99(0.01);
  auto data = Sequences()[6].make(200000);
  for (double v : data) s.Insert(v);
  s.Query(0.99);
  // Far below the count: the invariant lets the low ranks collapse.
  EXPECT_LT(s.SummarySize(), 2000u);
}

TEST(QuantileStream, ResetEmptiesEverything) {
  auto s = QuantileStream::P99(0.01);
  for (int i = 0; i < 1500; ++i) s.Insert(1e9);
  s.Reset();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Query(0.99), 0);
  s.Insert(7);
  EXPECT_EQ(s.Query(0.99), 7);
}

}  // namespace
}  // namespace twa::dbagent
