#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "config/internal/jsontext.h"
#include "config/redact.h"

extern char** environ;

namespace twa::config {
namespace {

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// "no such file or directory", as system errors are usually worded in messages.
std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

enum class ReadResult { kOK, kOpenFailed, kReadFailed };

ReadResult readFile(const std::string& path, std::string* content, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return ReadResult::kOpenFailed;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::kReadFailed;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::kOK;
}

}  // namespace

Config::Config()
    : Exit([](int status) {
        std::fflush(nullptr);
        std::exit(status);
      }) {}

void Config::Init() {
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ConfigFileStrict, "config-file-strict",
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(&ParameterStorePrefix, "parameter-store-prefix",
        "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&build_version_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    Add(&help_, "h", "Show this usage message");
    Add(&help_json_, "help-json", "Show this usage message as JSON");
    hidden_.push_back("h");
    hidden_.push_back("build-version");
    sensitive_.clear();
  }
  sources_.clear();
}

void Config::AddHidden(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

void Config::AddSensitive(std::string_view name) { sensitive_.emplace(name); }

void Config::AddRedacted(std::string_view name) { redacted_.emplace(name); }

Error Config::Parse() {
  std::vector<std::string> args;
  if (ProcessArgs.size() > 1) args.assign(ProcessArgs.begin() + 1, ProcessArgs.end());
  return parse(args, kSourceCmdline);
}

Error Config::Parse(const std::vector<std::string>& args) { return parse(args, kSourceArgs); }

Error Config::parse(const std::vector<std::string>& args, std::string_view cmdline_source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }

  // The parameter-store prefix may come from any stronger source: read them
  // once to learn it, then undo what that reading marked.
  {
    std::set<std::string> set_before = flags_->SetNames();
    std::string config_file_before = ConfigFile;
    auto sources_before = sources_;
    if (Error e = applyCommandLine(args, cmdline_source)) return e;
    setMultiple(kSourceEnviron, environValues());
    if (Error e = readConfigFiles()) return e;
    flags_->RestoreSetNames(std::move(set_before));
    ConfigFile = std::move(config_file_before);
    sources_ = std::move(sources_before);
  }

  if (!ParameterStorePrefix.empty()) {
    if (!NewParameterStore) return Error("failed to create ssm client");
    auto store = NewParameterStore();
    if (!store) return store.error();
    if (!*store) return Error("failed to create ssm client");
    store_ = std::move(*store);
  }

  if (Error e = applyCommandLine(args, cmdline_source)) return e;
  if (version_) {
    std::fputs(Format("%s version %v\n", Name, Version).c_str(), Out);
    Exit(0);
    return Error();
  }
  if (build_version_) {
    std::fputs((BuildVersion + "\n").c_str(), Out);
    Exit(0);
    return Error();
  }
  setMultiple(kSourceEnviron, environValues());  // bad values are dropped
  if (Error e = readConfigFiles()) return e;
  if (store_) {
    if (Error e = readParameterStore(*store_)) return e;
  }

  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
  } else if (help_) {
    Usage(false);
    Exit(0);
  }
  return Error();
}

Error Config::applyCommandLine(const std::vector<std::string>& args, std::string_view source) {
  std::set<std::string> before = flags_->SetNames();
  Error err = flags_->Parse(args);
  for (const auto& name : flags_->SetNames()) {
    if (before.contains(name)) continue;
    // Set to empty text: it stays set, so weaker sources leave it alone, but
    // it shows no source.
    if (flags_->Lookup(name)->value->String().empty()) continue;
    sources_[name] = std::string(source);
  }
  return err;
}

std::vector<std::pair<std::string, std::string>> Config::Normalize(
    std::string_view prefix, const std::vector<std::string>& environ) {
  const std::string key_prefix = std::string(prefix) + "_";
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : environ) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(entry.data(), eq);
    if (!key.starts_with(key_prefix)) continue;
    std::string name(key.substr(key_prefix.size()));
    for (char& c : name) {
      c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out.emplace_back(std::move(name), entry.substr(eq + 1));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Config::environValues() const {
  return Normalize(EnvPrefix, Environ ? *Environ : processEnviron());
}

Error Config::setMultiple(std::string_view source,
                          const std::vector<std::pair<std::string, std::string>>& values) {
  const std::set<std::string> already = flags_->SetNames();
  Error last;
  for (const auto& [name, value] : values) {
    if (already.contains(name)) continue;
    if (Error e = flags_->Set(name, value)) {
      last = e;
      continue;
    }
    sources_[name] = std::string(source);
  }
  return last;
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  std::vector<std::pair<std::string, std::string>> batch;
  for (const auto& [name, value] : values) {
    if (flags_->Lookup(name)) batch.emplace_back(name, value);
  }
  setMultiple(source, batch);
}

Error Config::readConfigFiles() {
  auto src = sources_.find("config-file");
  bool explicitly_named =
      src != sources_.end() && (src->second == kSourceCmdline || src->second == kSourceArgs ||
                                src->second == kSourceEnviron);
  for (const auto& path : splitComma(ConfigFile)) {
    if (path.empty()) continue;
    if (Error e = readConfigFile(path, explicitly_named)) return e;
  }
  return Error();
}

Error Config::readConfigFile(const std::string& path, bool explicitly_named) {
  std::string content;
  int err = 0;
  switch (readFile(path, &content, &err)) {
    case ReadResult::kOpenFailed:
      if (explicitly_named && ConfigFileStrict) {
        return Errorf("open %s: %s", path, errnoText(err));
      }
      return Error();
    case ReadResult::kReadFailed:
      return Error();
    case ReadResult::kOK:
      break;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("%s: %s", path, e.what());
  }
  if (doc.is_null()) return Error();
  if (!doc.is_object()) return Errorf("%s: not a JSON object", path);
  for (const auto& [name, value] : doc.items()) {
    if (flags_->IsSet(name) || !flags_->Lookup(name)) continue;
    std::string text = internal::JSONValueText(value);
    if (Error e = flags_->Set(name, text)) {
      return Errorf("%s: invalid value %q for flag -%s: %v", path, text, name, e);
    }
    sources_[name] = std::string(kSourceCfgfile);
  }
  return Error();
}

Error Config::readParameterStore(ParameterStore& store) {
  std::vector<std::pair<std::string, std::string>> values;
  std::set<std::string> seen;
  for (std::string path : splitComma(ParameterStorePrefix)) {
    if (path.empty()) continue;
    if (path.back() != '/') path += '/';
    std::string token;
    for (;;) {
      auto page = store.GetParametersByPath(path, token);
      if (!page) return page.error();
      for (const auto& p : page->parameters) {
        if (p.name.size() <= path.size()) continue;
        std::string name = p.name.starts_with(path) ? p.name.substr(path.size()) : p.name;
        if (!seen.insert(name).second) continue;  // an earlier prefix supplied it
        values.emplace_back(std::move(name), p.value.value_or(""));
      }
      // A service that hands back the same token again would page forever.
      if (page->next_token.empty() || page->next_token == token) break;
      token = page->next_token;
    }
  }
  setMultiple(kSourceAwsps, values);  // values an option rejects are dropped
  return Error();
}

std::string Config::Source(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  flags_->VisitAll([&](const Flag& f) {
    bool sensitive = sensitive_.contains(f.name);
    // The report is sent to the API: a secret's value stays in the process.
    out[f.name] = CurrentOption{sensitive ? "<sensitive>" : shown(f.name, f.value->String()),
                                Source(f.name), sensitive};
  });
  return out;
}

bool Config::listed(const Flag& f, bool all) const {
  if (all) return true;
  for (const auto& h : hidden_) {
    if (h == f.name) return false;
  }
  return true;
}

std::string Config::shown(const std::string& name, const std::string& text) const {
  return redacted_.contains(name) ? RedactURL(text) : text;
}

std::string Config::UsageText(bool all) const {
  std::string out = Format("%s is %s\n\n", Name, Synopsis);
  flags_->VisitAll([&](const Flag& f) {
    if (!listed(f, all)) return;
    std::string line = "  -" + f.name + "=" + Quote(shown(f.name, f.def_value));
    if (line.size() <= 30) {
      line.resize(30, ' ');
    } else {
      line += "\n" + std::string(30, ' ');
    }
    out += line;
    out += ' ';
    out += f.usage;
    out += '\n';
  });
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!listed(f, all)) return;
    std::string value =
        sensitive_.contains(f.name) ? "<sensitive>" : shown(f.name, f.value->String());
    AppendFormat(out, "  -%-27s %q\n", f.name, value);
  });
  return out;
}

std::string Config::UsageJSONText(bool all, bool indent) const {
  using internal::AppendJSONString;
  const char* colon = indent ? ": " : ":";
  auto nl = [&](std::string& out, int level) {
    if (indent) {
      out += '\n';
      out.append(static_cast<size_t>(level) * 2, ' ');
    }
  };
  std::string out = "{";
  auto member = [&](std::string_view key, std::string_view value, int level, bool first) {
    if (!first) out += ',';
    nl(out, level);
    AppendJSONString(out, key);
    out += colon;
    AppendJSONString(out, value);
  };
  member("name", Name, 1, true);
  member("version", Version, 1, false);
  if (!Synopsis.empty()) member("synopsis", Synopsis, 1, false);
  member("buildVersion", BuildVersion, 1, false);
  out += ',';
  nl(out, 1);
  AppendJSONString(out, "options");
  out += colon;
  out += '[';
  bool any = false;
  flags_->VisitAll([&](const Flag& f) {
    if (!listed(f, all)) return;
    if (any) out += ',';
    any = true;
    nl(out, 2);
    out += '{';
    member("name", f.name, 3, true);
    member("description", f.usage, 3, false);
    member("default", shown(f.name, f.def_value), 3, false);
    if (all) member("scope", listed(f, false) ? "public" : "hidden", 3, false);
    nl(out, 2);
    out += '}';
  });
  if (any) nl(out, 1);
  out += ']';
  nl(out, 0);
  out += "}\n";
  return out;
}

void Config::Usage(bool all) const {
  std::fputs(UsageText(all).c_str(), Out);
  std::fflush(Out);
}

void Config::UsageJSON(bool all, bool indent) const {
  std::fputs(UsageJSONText(all, indent).c_str(), Out);
  std::fflush(Out);
}

}  // namespace twa::config
