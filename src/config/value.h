// Option values: anything that can be parsed from text and written back as
// text. The registry keeps a pointer to the caller's variable; the variable
// must outlive the registry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace twa::config {

class Value {
 public:
  virtual ~Value() = default;
  // Parses text into the variable; on error the variable keeps its value.
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // True for booleans: a bare -name on the command line means "true".
  virtual bool IsBoolFlag() const { return false; }
};

// The error texts a value's Set returns for malformed or out-of-range numbers.
extern const Error kErrParse;  // "parse error"
extern const Error kErrRange;  // "value out of range"

// Adapters over plain variables.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  int64_t* p_;
};

class UintValue : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  uint64_t* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  Duration* p_;
};

// A named kind over a 64-bit integer: parsed and printed as that integer.
template <class E>
class EnumValue : public Value {
 public:
  using U = std::underlying_type_t<E>;
  explicit EnumValue(E* p) : p_(p) {}
  Error Set(std::string_view text) override {
    U v = static_cast<U>(*p_);
    Error e;
    if constexpr (std::is_signed_v<U>) {
      e = IntValue(&v).Set(text);
    } else {
      e = UintValue(&v).Set(text);
    }
    if (!e) *p_ = static_cast<E>(v);
    return e;
  }
  std::string String() const override { return std::to_string(static_cast<U>(*p_)); }

 private:
  E* p_;
};

// A list of texts. Input is split at every ",", empty pieces dropped, no
// trimming; each Set replaces the whole list. An input that yields no piece
// is "empty list", except the empty text where AllowEmpty was called (a list
// whose empty value switches something off). Output joins with ",".
class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}

  Error Set(std::string_view text) override;
  std::string String() const override;

  const std::vector<std::string>& Items() const { return items_; }
  void Assign(std::vector<std::string> items) { items_ = std::move(items); }
  // Before registration: the empty text sets an empty list.
  void AllowEmpty() { emptyAllowed_ = true; }

 private:
  std::vector<std::string> items_;
  bool emptyAllowed_ = false;
};

// One of a fixed set of names, each mapped to a number. Input must equal a
// name exactly.
class StringChoose : public Value {
 public:
  // A default that is not among the choices is a programming error (Fault):
  // "Invalid StringChoose map default option [<default>]".
  StringChoose(std::map<std::string, int64_t> choices, std::string def);

  Error Set(std::string_view text) override;
  std::string String() const override { return chosen_; }
  int64_t Int() const { return choices_.at(chosen_); }

 private:
  std::map<std::string, int64_t> choices_;
  std::string chosen_;
};

}  // namespace twa::config
