// The rate detector: the average number of new digests per active second,
// over 90-second buckets, and whether it has stayed at or above a threshold.
//
// A plain value owned by the digest tracker's thread; no lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace twa::queryagent::ratedetector {

inline constexpr int64_t kBucketWidth = 90;  // seconds

class Detector {
 public:
  // Adds x at time t. A new bucket finishes the current one first.
  void Inc(std::chrono::system_clock::time_point t, double x);
  // Whether enough buckets have passed since creation to judge the rate:
  // at least two, and either four or no bucket over the threshold.
  bool Primed(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // At least three finished buckets in a row at or above the threshold,
  // and the last average did not fall by half a digest or more.
  bool HighRate() const;
  // The last finished bucket's average; just below the threshold while the
  // rate is not high.
  double Rate() const;
  double Threshold() const { return threshold; }

 private:
  friend Detector New(double threshold, std::chrono::system_clock::time_point now);

  double threshold = 0;
  int64_t bucketWidth = kBucketWidth;
  int64_t startingTime = 0;  // Unix second of creation
  int64_t currentTime = 0;   // Unix second of the last increment
  double currentValue = 0;
  double numSeconds = 0;  // distinct seconds with increments in the current bucket
  double previousAvgRate = 0;
  double decay = 0;
  int64_t iterationsOverThreshold = 0;
};

Detector New(double threshold,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace twa::queryagent::ratedetector
