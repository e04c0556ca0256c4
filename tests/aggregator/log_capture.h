// Collects the process logger's lines for the duration of a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace twa::aggregator::testing {

class LogCapture : public log::Sink {
 public:
  LogCapture() { log::SetSink(this); }
  ~LogCapture() override { log::SetSink(nullptr); }

  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
    times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Index of the first line containing s at or after `from`, waiting up to the
  // timeout; -1 if none came.
  int WaitFor(const std::string& s, size_t from = 0,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    int found = -1;
    cv_.wait_for(l, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(s) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::chrono::steady_clock::time_point TimeOf(int i) {
    std::lock_guard<std::mutex> l(mu_);
    return times_.at(static_cast<size_t>(i));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace twa::aggregator::testing
