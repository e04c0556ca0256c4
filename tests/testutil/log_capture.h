// Collects the logger's lines for the lifetime of the object (one at a time;
// it replaces the logger's destination). Optionally raises the level.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace twa::testutil {

class LogCapture : public log::Sink {
 public:
  explicit LogCapture(int level = -1) : saved_(log::Level()) {
    if (level >= 0) log::SetLevel(level);
    log::SetSink(this);
  }
  ~LogCapture() override {
    log::SetSink(nullptr);
    log::SetLevel(saved_);
  }
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_.append(line);
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }
  // Lines containing s.
  int Count(std::string_view s) {
    std::lock_guard lk(mu_);
    int n = 0;
    size_t start = 0;
    while (start < text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      if (std::string_view(text_).substr(start, end - start).find(s) != std::string_view::npos) ++n;
      start = end + 1;
    }
    return n;
  }

 private:
  int saved_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace twa::testutil
