/*
 * Registers options by name and applies text to them, either through Parse, which walks an
 * argument list, or through Set, which takes one name and value. Both convert the text through the
 * option's Value object and record the name in actual_ only after the conversion succeeds.
 * Registration has to come first, since an unknown name is an error in both. parseOne removes what
 * it consumes from args_, so whatever remains there is what Args returns.
 */
#include "config/flagset.h"

#include "base/fault.h"
#include "base/format.h"

namespace twa::config {

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  std::string key(name);
  if (formal_.contains(key)) {
    std::string msg = name_.empty() ? Format("flag redefined: %s", name)
                                    : Format("%s flag redefined: %s", name_, name);
    throw Fault(msg);
  }
  formal_.emplace(key, Flag{key, std::string(usage), value->String(), value});
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  // A duplicate name throws here, before owned_ grows; the value then dies with the parameter and
  // no entry points to it.
  Var(value.get(), name, usage);
  owned_.push_back(std::move(value));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  if (Error e = it->second.value->Set(value)) return e;
  actual_.insert(it->first);
  return Error();
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) fn(f);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  Error err;
  while (parseOne(&err)) {
  }
  return err;
}

bool FlagSet::parseOne(Error* err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Errorf("bad flag syntax: %s", s);
    return false;
  }
  // Consumed before the lookup, so an unknown name or a rejected value is gone from args_, while
  // the bad syntax above leaves its argument in place.
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=": name=b=c gives the value b=c, and name= gives an empty value that
  // still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    *err = Errorf("flag provided but not defined: -%s", name);
    return false;
  }
  Flag& flag = it->second;
  // A boolean never takes the following argument: in "-name false" the word false stays in args_
  // and ends the parsing.
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Error e = flag.value->Set(value)) {
        *err = Errorf("invalid boolean value %q for -%s: %v", value, name, e);
        return false;
      }
    } else if (Error e = flag.value->Set("true")) {
      *err = Errorf("invalid boolean flag %s: %v", name, e);
      return false;
    }
  } else {
    if (!has_value && !args_.empty()) {
      // The next argument is taken even when it starts with "-", so "-name -5" passes -5.
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *err = Errorf("flag needs an argument: -%s", name);
      return false;
    }
    if (Error e = flag.value->Set(value)) {
      *err = Errorf("invalid value %q for flag -%s: %v", value, name, e);
      return false;
    }
  }
  actual_.insert(name);
  return true;
}

}  // namespace twa::config
