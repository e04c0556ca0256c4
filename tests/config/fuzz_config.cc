// libFuzzer target: the option registry on hostile input. The first byte
// picks what the rest is: a configuration file (JSON), command-line
// arguments, environment entries, parameter-store pages or API values (the
// last four NUL-separated), or option values set one by one. Options of every
// kind are registered, one sensitive and one a URL shown redacted; every run
// ends with the report, some with both listings.
//
// Checks: no crash or sanitizer report; a value an option accepted reads
// back as a text the option accepts again unchanged; the report never shows
// the sensitive option's value.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

using namespace twa;
using namespace twa::config;

void Check(bool ok) {
  if (!ok) std::abort();
}

enum class Level : int64_t {};

struct Options {
  std::string s = "x";
  bool b = false;
  int64_t i = 3;
  uint64_t u = 4;
  double f = 0.5;
  Duration d = std::chrono::seconds(5);
  Level e{};
  std::string secret;
  std::string proxy;
  StringSlice list{"a", "b"};
  StringChoose choose{{{"low", 1}, {"high", 2}, {"", 0}}, "low"};
};

const char* const kNames[] = {"s",      "b",     "i",         "u",        "f",
                              "d",      "e",     "api-token", "proxy-uri", "list",
                              "choose", "h",     "help-json", "config-file", "nope"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t z = s.find('\0', start);
    out.push_back(s.substr(start, z == std::string::npos ? std::string::npos : z - start));
    if (z == std::string::npos) return out;
    start = z + 1;
  }
}

// Pages of "name\0value\0...\0\0token" pieces separated by \1.
class Store : public ParameterStore {
 public:
  explicit Store(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\1', start);
      if (end == std::string::npos) end = text.size();
      pages_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  std::expected<ParameterPage, Error> GetParametersByPath(const std::string& path,
                                                          const std::string&) override {
    if (next_ >= pages_.size()) return ParameterPage{};
    std::vector<std::string> w = Split(pages_[next_++]);
    if (w[0] == "!") return std::unexpected(Error("service error"));
    ParameterPage page;
    size_t k = 0;
    for (; k + 1 < w.size() && !w[k].empty(); k += 2) {
      Parameter p;
      p.name = (w[k][0] == '/' ? "" : path) + w[k];
      if (w[k + 1] != "~") p.value = w[k + 1];
      page.parameters.push_back(std::move(p));
    }
    if (k + 1 < w.size()) page.next_token = w.back();
    return page;
  }

 private:
  std::vector<std::string> pages_;
  size_t next_ = 0;
};

// A file the registry reads by name, in memory.
const std::string& MemFile(const std::string& content) {
  static const int fd = memfd_create("fuzz-config", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Check(fd >= 0 && ftruncate(fd, 0) == 0);
  Check(pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 6;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  Options o;
  Config cfg;
  cfg.Name = "fuzz";
  cfg.Version = "1";
  cfg.Synopsis = "a fuzz target";
  cfg.EnvPrefix = "TW";
  cfg.Environ = std::vector<std::string>{};
  cfg.Out = devnull;
  cfg.Exit = [](int) {};
  cfg.Init();
  cfg.Add(&o.s, "s", "a text");
  cfg.Add(&o.b, "b", "a switch");
  cfg.Add(&o.i, "i", "an integer");
  cfg.Add(&o.u, "u", "a count");
  cfg.Add(&o.f, "f", "a ratio");
  cfg.Add(&o.d, "d", "a duration");
  cfg.Add(&o.e, "e", "a level");
  cfg.Add(&o.secret, "api-token", "a secret");
  cfg.Add(&o.proxy, "proxy-uri", "a URL");
  cfg.Add(&o.list, "list", "texts");
  cfg.Add(&o.choose, "choose", "a choice");
  cfg.AddSensitive("api-token");
  cfg.AddRedacted("proxy-uri");

  try {
    switch (mode) {
      case 0:
        cfg.ConfigFile = MemFile(rest);
        (void)cfg.Parse(std::vector<std::string>{});
        break;
      case 1:
        (void)cfg.Parse(Split(rest));
        break;
      case 2:
        cfg.Environ = Split(rest);
        (void)cfg.Parse(std::vector<std::string>{});
        break;
      case 3:
        cfg.ParameterStorePrefix = "/a,/b/";
        cfg.NewParameterStore = [&]() -> std::expected<std::unique_ptr<ParameterStore>, Error> {
          return std::make_unique<Store>(rest);
        };
        (void)cfg.Parse(std::vector<std::string>{});
        break;
      case 4: {
        (void)cfg.Parse(std::vector<std::string>{});
        std::vector<std::string> w = Split(rest);
        std::map<std::string, std::string> values;
        for (size_t k = 0; k + 1 < w.size(); k += 2) values[w[k]] = w[k + 1];
        cfg.SetMultipleWithSource(kSourceAPI, values);
        break;
      }
      default: {
        (void)cfg.Parse(std::vector<std::string>{});
        // Pairs of (name byte, text).
        std::vector<std::string> w = Split(rest);
        for (const std::string& piece : w) {
          if (piece.empty()) continue;
          const std::string name = kNames[static_cast<uint8_t>(piece[0]) % kNameCount];
          const std::string text = piece.substr(1);
          if (cfg.Flags().Set(name, text)) continue;
          const Flag* f = cfg.Flags().Lookup(name);
          if (f == nullptr) continue;
          const std::string once = f->value->String();
          Check(!f->value->Set(once));
          Check(f->value->String() == once);
        }
        break;
      }
    }
  } catch (const Fault&) {
    // Only registration faults; none is expected here.
    std::abort();
  }

  CurrentOptions report = cfg.CurrentConfig();
  auto it = report.find("api-token");
  Check(it != report.end() && it->second.Sensitive &&
        (it->second.Value == "<sensitive>"));
  // The listings are long and mostly fixed text: one run in four.
  if ((data[0] >> 6) == 3) {
    (void)cfg.UsageText(true);
    (void)cfg.UsageJSONText(true, mode & 1);
  }
  return 0;
}
