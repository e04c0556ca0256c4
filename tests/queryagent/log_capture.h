// Collects the logger's lines for a test and restores the logger after it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace twa::testing {

// The logger keeps a pointer to this object, so it must outlive the threads that log. Captures do
// not nest: the destructor clears the sink rather than putting back an earlier one.
class LogCapture : public log::Sink {
 public:
  explicit LogCapture(int level = log::DEBUG) : oldLevel_(log::Level()) {
    log::SetSink(this);
    log::SetLevel(level);
  }
  ~LogCapture() override {
    log::SetSink(nullptr);
    log::SetLevel(oldLevel_);
  }
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy, so callers can search it without holding the lock while others log.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  int Count(std::string_view needle) {
    int n = 0;
    for (const auto& l : Lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  int oldLevel_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace twa::testing
