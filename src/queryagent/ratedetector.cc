/*
 * Groups increments into 90-second buckets and averages each over the seconds that had any, even
 * of zero. Inc finishes a bucket only when a call lands in another one, so HighRate and Rate,
 * which read what Inc stored, change only then.
 */
#include "queryagent/ratedetector.h"

namespace twa::queryagent::ratedetector {

namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

Detector New(double threshold, std::chrono::system_clock::time_point now) {
  Detector d;
  d.threshold = threshold;
  d.startingTime = UnixSeconds(now);
  return d;
}

void Detector::Inc(std::chrono::system_clock::time_point t, double x) {
  const int64_t s = UnixSeconds(t);
  if (s / bucketWidth != currentTime / bucketWidth) {
    // The count looks at the bucket before the one that just finished.
    iterationsOverThreshold = previousAvgRate >= threshold ? iterationsOverThreshold + 1 : 0;
    // Increments of 4, 0 and 2 in three successive seconds average 2. A new detector's first call
    // can finish an empty bucket, hence the guard.
    double avg = numSeconds == 0 ? 0 : currentValue / numSeconds;
    decay = avg - previousAvgRate;
    previousAvgRate = avg;
    currentValue = 0;
    numSeconds = 0;
  }
  currentValue += x;
  if (currentTime < s) numSeconds += 1;
  currentTime = s;
}

bool Detector::Primed(std::chrono::system_clock::time_point now) const {
  int64_t e = (UnixSeconds(now) - startingTime) / bucketWidth;
  return e >= 2 && (e >= 4 || iterationsOverThreshold == 0);
}

bool Detector::HighRate() const { return iterationsOverThreshold >= 3 && decay > -0.5; }

double Detector::Rate() const {
  // With threshold 10, an average of 12 is shown as 9 until the rate counts as high.
  if (!HighRate() && previousAvgRate >= threshold) return threshold - 1;
  return previousAvgRate;
}

}  // namespace twa::queryagent::ratedetector
