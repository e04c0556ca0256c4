// The command-line option set: registered options, their variables, defaults
// and which of them have been set. Syntax of Parse:
//   -name value, --name value, -name=value, --name=value, and a bare -name for
//   booleans (-name=false to turn one off); parsing stops at the first
//   argument that is not an option (a lone "-" included) or after "--".
// Not thread-safe: built and read on one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/value.h"

namespace twa::config {

struct Flag {
  std::string name;
  std::string usage;      // help text
  std::string def_value;  // the value's text when it was registered
  Value* value = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Registers an option; its default is value->String() now. A name already
  // registered is a programming error (Fault "<set> flag redefined: <name>").
  // The value is not owned.
  void Var(Value* value, std::string_view name, std::string_view usage);
  // The same, owning the value (used for adapters over plain variables).
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Parses arguments (the program path already removed). The first error is
  // returned with the wording of Go's flag package, for example
  // "flag provided but not defined: -x" or
  // "invalid value \"abc\" for flag -max-conn: parse error".
  Error Parse(const std::vector<std::string>& args);
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets one option by name and marks it set. Unknown name: "no such flag -<name>";
  // otherwise the value's own error, unchanged.
  Error Set(std::string_view name, std::string_view value);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  // Names of the options that have been set.
  const std::set<std::string>& SetNames() const { return actual_; }
  // Replaces the set state (for reading sources speculatively and undoing it).
  void RestoreSetNames(std::set<std::string> names) { actual_ = std::move(names); }

  // Every option in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

 private:
  // One argument; false when parsing is over (err tells whether by an error).
  bool parseOne(Error* err);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
};

}  // namespace twa::config
