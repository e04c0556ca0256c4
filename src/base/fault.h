// Fault: the exception for conditions that are programming errors or that
// must end a task abruptly. It records the stack of the throw site, so the
// catcher can print where the fault came from, not where it was caught.
#pragma once

#include <stdexcept>
#include <string>

#include "base/format.h"

namespace twa {

// The current thread's stack as text, one frame a line.
std::string StackTrace(int skip = 0);

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& msg) : std::runtime_error(msg), stack_(StackTrace(1)) {}
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

template <class... Args>
[[noreturn]] void Panicf(std::string_view fmt, const Args&... args) {
  throw Fault(Format(fmt, args...));
}

}  // namespace twa
