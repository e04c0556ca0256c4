// Error values: returned beside results, never thrown. A default Error is nil.
// Two errors are the same error only when one was copied from the other, so a
// module can publish a sentinel (`static const Error kX = Error("...")`) and
// callers compare with Is().
#pragma once

#include <memory>
#include <string>

#include "base/format.h"

namespace twa {

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : p_(std::make_shared<const std::string>(std::move(msg))) {}

  explicit operator bool() const { return p_ != nullptr; }
  bool IsNil() const { return p_ == nullptr; }
  // The message; empty for nil.
  const std::string& Message() const {
    static const std::string kEmpty;
    return p_ ? *p_ : kEmpty;
  }
  // "<nil>" for nil, as %v would print it.
  std::string String() const { return p_ ? *p_ : "<nil>"; }
  bool Is(const Error& other) const { return p_ == other.p_; }

  void FormatTo(std::string& out, const FmtSpec& spec) const {
    if (!p_) {
      out += "<nil>";
    } else if (spec.verb == 'q') {
      out += Quote(*p_);
    } else {
      out += *p_;
    }
  }

 private:
  std::shared_ptr<const std::string> p_;
};

template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return Error(Format(fmt, args...));
}

}  // namespace twa
