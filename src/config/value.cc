#include "config/value.h"

#include "base/fault.h"
#include "base/format.h"
#include "config/internal/strconv.h"

namespace twa::config {

const Error kErrParse("parse error");
const Error kErrRange("value out of range");

namespace {
Error numError(internal::NumErr e) {
  switch (e) {
    case internal::NumErr::kNone:
      return Error();
    case internal::NumErr::kRange:
      return kErrRange;
    case internal::NumErr::kSyntax:
      break;
  }
  // Standing after the switch, this also covers a value outside the enumerators.
  return kErrParse;
}
}  // namespace

Error StringValue::Set(std::string_view text) {
  p_->assign(text);
  return Error();
}

Error BoolValue::Set(std::string_view text) {
  bool v;
  if (Error e = numError(internal::ParseBool(text, &v))) return e;
  *p_ = v;
  return Error();
}

Error IntValue::Set(std::string_view text) {
  int64_t v;
  if (Error e = numError(internal::ParseInt64(text, &v))) return e;
  *p_ = v;
  return Error();
}

Error UintValue::Set(std::string_view text) {
  uint64_t v;
  if (Error e = numError(internal::ParseUint64(text, &v))) return e;
  *p_ = v;
  return Error();
}

Error FloatValue::Set(std::string_view text) {
  double v;
  if (Error e = numError(internal::ParseFloat64(text, &v))) return e;
  *p_ = v;
  return Error();
}

std::string FloatValue::String() const { return FloatString(*p_); }

Error DurationValue::Set(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d) return kErrParse;
  *p_ = *d;
  return Error();
}

std::string DurationValue::String() const { return DurationString(*p_); }

Error StringSlice::Set(std::string_view text) {
  if (text.empty() && emptyAllowed_) {
    items_.clear();
    return Error();
  }
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return Error("empty list");
  items_ = std::move(items);
  return Error();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

StringChoose::StringChoose(std::map<std::string, int64_t> choices, std::string def)
    : choices_(std::move(choices)), chosen_(std::move(def)) {
  // Set also stores nothing but keys of choices_, so at() in Int finds chosen_.
  if (!choices_.contains(chosen_)) {
    throw Fault("Invalid StringChoose map default option [" + chosen_ + "]");
  }
}

Error StringChoose::Set(std::string_view text) {
  auto it = choices_.find(std::string(text));
  if (it == choices_.end()) return Error("value not allowed");
  chosen_ = it->first;
  return Error();
}

}  // namespace twa::config
