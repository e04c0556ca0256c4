// The option registry: every option of the program, read from up to five
// sources, strongest first: the command line, the environment (prefix + "_" +
// the name upper-cased with "-" as "_"), JSON configuration files, a cloud
// parameter store, and later the API (SetMultipleWithSource). A source never
// overrides an option that a stronger one set. The registry remembers which
// source set each option and prints its options for people and as JSON.
//
// One registry per process, built and parsed on the main thread before any
// task starts; afterwards only CurrentConfig reads it. No locking.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fault.h"
#include "config/flagset.h"
#include "config/paramstore.h"
#include "config/value.h"

namespace twa::config {

struct CurrentOption {
  std::string Value;
  std::string Source;  // empty while at the default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Names of the sources as recorded.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";  // arguments passed in by the caller
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

class Config {
 public:
  // Identity and sources; set before Init.
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;  // comma-separated; variable of config-file
  std::string EnvPrefix;
  std::string ParameterStorePrefix;  // comma-separated; variable of parameter-store-prefix
  std::string BuildVersion;
  bool ConfigFileStrict = true;  // variable of config-file-strict

  // The process's own arguments, program path first (set by the entry point).
  std::vector<std::string> ProcessArgs;
  // Creates the parameter-store client when a prefix is configured; without
  // one, a configured prefix fails with "failed to create ssm client".
  ParameterStoreFactory NewParameterStore;
  // KEY=VALUE entries; when unset the process environment is read.
  std::optional<std::vector<std::string>> Environ;
  // Where listings and version lines go, and how the process ends after them.
  std::FILE* Out = stdout;
  std::function<void(int)> Exit;

  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // First call: creates the option set and registers the registry's own
  // options (h and build-version hidden). Every call empties the source map.
  void Init();

  // Registers an option by the kind of its variable: std::string, bool,
  // int64_t, uint64_t, double, Duration, any Value (StringSlice, StringChoose,
  // ...), or an enum over one of the integer kinds. Any other kind is a
  // programming error: Fault "variable type not supported for option <name>".
  template <class T>
  void Add(T* variable, std::string_view name, std::string_view help);

  // The option set, for registering directly.
  FlagSet& Flags() { return *flags_; }
  const FlagSet& Flags() const { return *flags_; }

  void AddHidden(std::initializer_list<std::string_view> names);
  void AddSensitive(std::string_view name);
  // Options whose value is a URL that may carry a password: every listing and
  // report shows it with the password masked (RedactURL).
  void AddRedacted(std::string_view name);

  // Reads every source. With no list the process's own arguments are used
  // (source "cmdline"); a list passed in is recorded as "args". version,
  // build-version, help, h and help-json print and end the process (status 0).
  Error Parse();
  Error Parse(const std::vector<std::string>& args);

  // Applies outside values as one batch: options already set by any source
  // are left alone; errors and unknown names are ignored.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // Option values from KEY=VALUE entries whose KEY starts with prefix + "_"
  // (case-sensitive): the rest of KEY lower-cased with "_" as "-", and
  // everything after the first "=". TW_API_TOKEN=x gives ("api-token", "x").
  static std::vector<std::pair<std::string, std::string>> Normalize(
      std::string_view prefix, const std::vector<std::string>& environ);

  // Every registered option in name order with its current value, source and
  // sensitivity. The value is masked where marked redacted, and a sensitive
  // option's value is "<sensitive>": the report is sent out of the process.
  CurrentOptions CurrentConfig() const;
  // The source that set an option; empty when at its default.
  std::string Source(std::string_view name) const;

  // Listings, printed to Out.
  void Usage(bool all) const;
  void UsageJSON(bool all, bool indent) const;
  std::string UsageText(bool all) const;
  std::string UsageJSONText(bool all, bool indent) const;

 private:
  Error parse(const std::vector<std::string>& args, std::string_view cmdline_source);
  Error applyCommandLine(const std::vector<std::string>& args, std::string_view source);
  std::vector<std::pair<std::string, std::string>> environValues() const;
  Error setMultiple(std::string_view source,
                    const std::vector<std::pair<std::string, std::string>>& values);
  Error readConfigFiles();
  Error readConfigFile(const std::string& path, bool explicitly_named);
  Error readParameterStore(ParameterStore& store);
  bool listed(const Flag& f, bool all) const;
  std::string shown(const std::string& name, const std::string& text) const;
  void addValue(std::unique_ptr<Value> v, std::string_view name, std::string_view help) {
    flags_->Var(std::move(v), name, help);
  }

  std::unique_ptr<FlagSet> flags_;
  bool help_ = false, help_json_ = false, version_ = false, build_version_ = false;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::set<std::string, std::less<>> redacted_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::unique_ptr<ParameterStore> store_;
};

template <class T>
void Config::Add(T* variable, std::string_view name, std::string_view help) {
  if constexpr (std::is_base_of_v<Value, T>) {
    flags_->Var(static_cast<Value*>(variable), name, help);
  } else if constexpr (std::is_same_v<T, std::string>) {
    addValue(std::make_unique<StringValue>(variable), name, help);
  } else if constexpr (std::is_same_v<T, bool>) {
    addValue(std::make_unique<BoolValue>(variable), name, help);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    addValue(std::make_unique<IntValue>(variable), name, help);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    addValue(std::make_unique<UintValue>(variable), name, help);
  } else if constexpr (std::is_same_v<T, double>) {
    addValue(std::make_unique<FloatValue>(variable), name, help);
  } else if constexpr (std::is_same_v<T, Duration>) {
    addValue(std::make_unique<DurationValue>(variable), name, help);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (std::is_same_v<std::underlying_type_t<T>, int64_t> ||
                  std::is_same_v<std::underlying_type_t<T>, uint64_t>) {
      addValue(std::make_unique<EnumValue<T>>(variable), name, help);
    } else {
      throw Fault("variable type not supported for option " + std::string(name));
    }
  } else {
    throw Fault("variable type not supported for option " + std::string(name));
  }
}

}  // namespace twa::config
