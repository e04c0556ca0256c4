#include "config/config.h"

#include <gtest/gtest.h>

#include "base/fault.h"
#include "testing.h"

namespace twa::config {
namespace {

using testing::Exited;
using testing::Output;
using testing::TempDir;

// A parameter store serving fixed pages per path, recording each request.
class FakeStore : public ParameterStore {
 public:
  std::map<std::string, std::vector<ParameterPage>> pages;  // path -> pages in order
  std::vector<std::pair<std::string, std::string>> calls;   // (path, token)
  Error fail;
  bool repeat_token = false;

  std::expected<ParameterPage, Error> GetParametersByPath(const std::string& path,
                                                          const std::string& token) override {
    calls.emplace_back(path, token);
    if (fail) return std::unexpected(fail);
    auto& list = pages[path];
    size_t i = token.empty() ? 0 : std::stoul(token);
    if (i >= list.size()) return ParameterPage{};
    ParameterPage p = list[i];
    if (repeat_token) {
      p.next_token = token.empty() ? "1" : token;
    } else if (i + 1 < list.size()) {
      p.next_token = std::to_string(i + 1);
    }
    return p;
  }
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // A fresh registry with fresh variables: a registry is parsed once.
  void Make() {
    max_conn = 8000;
    token.clear();
    proxy.clear();
    ratio = 1;
    wait = std::chrono::seconds(5);
    dry = false;
    list = StringSlice();
    host = 0;
    owned = std::make_unique<Config>();
    Config& cfg = *owned;
    testing::Wire(cfg, out);
    cfg.ConfigFile = dir.path() + "/default.conf";
    cfg.Init();
    cfg.Add(&max_conn, "max-conn", "Track at most this many connections");
    cfg.Add(&token, "api-token", "The token to use for API communications");
    cfg.Add(&proxy, "proxy-uri", "The URI for a http, https or socks5 proxy");
    cfg.Add(&ratio, "ratio", "A float");
    cfg.Add(&wait, "wait", "A duration");
    cfg.Add(&dry, "dry-run", "If enabled, writes to the API are muted");
    cfg.Add(&list, "digest-pfx-collapse", "A list");
    cfg.Add(&host, "host-id", "Perform work related to this host ID");
    cfg.AddSensitive("api-token");
    cfg.AddRedacted("proxy-uri");
    cfg.AddHidden({"dry-run"});
  }
  // Installs a fake parameter store; the registry owns it, the test keeps a view.
  FakeStore* UseStore() {
    auto store = std::make_unique<FakeStore>();
    FakeStore* view = store.get();
    held = std::move(store);
    cfg().NewParameterStore = [this]() -> std::expected<std::unique_ptr<ParameterStore>, Error> {
      ++created;
      return std::move(held);
    };
    return view;
  }

  Config& cfg() { return *owned; }

  Output out;
  TempDir dir;
  std::unique_ptr<Config> owned;
  int64_t max_conn = 8000;
  std::string token, proxy;
  double ratio = 1;
  Duration wait = std::chrono::seconds(5);
  bool dry = false;
  StringSlice list;
  uint64_t host = 0;
  std::unique_ptr<FakeStore> held;
  int created = 0;
};

TEST_F(Registry, PrecedenceCommandLineEnvironmentFilesParameterStore) {
  FakeStore* store = UseStore();
  store->pages["/ps/"] = {ParameterPage{
      {{"/ps/max-conn", "4"}, {"/ps/ratio", "4.5"}, {"/ps/wait", "4s"}, {"/ps/host-id", "4"}}, ""}};
  std::string f1 = dir.Write("one.json", R"({"max-conn": "3", "ratio": "3.5", "wait": "3s"})");
  std::string f2 = dir.Write("two.json", R"({"max-conn": "2", "ratio": "2.5", "wait": "2s"})");
  cfg().Environ = std::vector<std::string>{"TW_MAX_CONN=1", "TW_RATIO=1.5"};
  cfg().ProcessArgs = {"/usr/bin/prog",           "--max-conn=0", "--config-file", f1 + "," + f2,
                       "-parameter-store-prefix", "/ps"};
  ASSERT_FALSE(cfg().Parse());
  EXPECT_EQ(max_conn, 0);                    // command line over all
  EXPECT_EQ(ratio, 1.5);                     // environment over files
  EXPECT_EQ(wait, std::chrono::seconds(3));  // the first file over the second
  EXPECT_EQ(host, 4u);                       // the parameter store fills the rest
  EXPECT_EQ(cfg().Source("max-conn"), "cmdline");
  EXPECT_EQ(cfg().Source("ratio"), "environ");
  EXPECT_EQ(cfg().Source("wait"), "cfgfile");
  EXPECT_EQ(cfg().Source("host-id"), "awsps");
  EXPECT_EQ(cfg().Source("proxy-uri"), "");
  EXPECT_EQ(created, 1);
}

TEST_F(Registry, ArgumentsPassedInAreRecordedAsArgs) {
  ASSERT_FALSE(cfg().Parse({"-max-conn", "9"}));
  EXPECT_EQ(max_conn, 9);
  EXPECT_EQ(cfg().Source("max-conn"), "args");
}

TEST_F(Registry, EnvironmentNames) {
  cfg().Environ = std::vector<std::string>{
      "TW_API_TOKEN=x=y",  // everything after the first "=" is the value
      "TW_HOST_ID=17",
      "tw_max_conn=5",  // the prefix is case-sensitive
      "TWMAX_CONN=6",   // and needs its "_"
      "TW_NO_SUCH=1",   // names no option: nothing happens
      "TW_DRY-RUN=true",  "PATH=/bin",
  };
  ASSERT_FALSE(cfg().Parse({}));
  EXPECT_EQ(token, "x=y");
  EXPECT_EQ(host, 17u);
  EXPECT_EQ(max_conn, 8000);
  EXPECT_TRUE(dry);
  EXPECT_EQ(cfg().Source("api-token"), "environ");
}

TEST_F(Registry, BadEnvironmentValueIsIgnoredButBadFileValueIsAnError) {
  cfg().Environ = std::vector<std::string>{"TW_MAX_CONN=abc"};
  ASSERT_FALSE(cfg().Parse({}));
  EXPECT_EQ(max_conn, 8000);
  EXPECT_EQ(cfg().Source("max-conn"), "");

  std::string f = dir.Write("bad.json", R"({"max-conn": "abc"})");
  Config again;
  int64_t n = 8000;
  Output o;
  testing::Wire(again, o);
  again.Init();
  again.Add(&n, "max-conn", "");
  Error e = again.Parse({"--config-file", f});
  EXPECT_EQ(e.Message(), f + ": invalid value \"abc\" for flag -max-conn: parse error");
}

TEST_F(Registry, ConfigFileValueForms) {
  std::string f = dir.Write("forms.json", R"({
    "max-conn": 8388608,
    "host-id": 1e6,
    "ratio": 0.25,
    "dry-run": true,
    "api-token": "8388608",
    "proxy-uri": [1, "a", 2.5],
    "digest-pfx-collapse": "a,b",
    "not-an-option": 1
  })");
  ASSERT_FALSE(cfg().Parse({"-config-file", f}));
  EXPECT_EQ(max_conn, 8388608);  // a whole JSON number reaches an integer option intact
  EXPECT_EQ(host, 1000000u);
  EXPECT_EQ(ratio, 0.25);
  EXPECT_TRUE(dry);
  EXPECT_EQ(token, "8388608");
  EXPECT_EQ(proxy, "[1 a 2.5]");
  EXPECT_EQ(list.String(), "a,b");
  EXPECT_EQ(cfg().Source("max-conn"), "cfgfile");
}

TEST_F(Registry, ConfigFileErrors) {
  struct Case {
    std::string name, content, err_suffix;
  } cases[] = {
      {"frac.json", R"({"max-conn": 1.5})",
       "invalid value \"1.5\" for flag -max-conn: parse error"},
      {"huge.json", R"({"max-conn": 1e20})",
       "invalid value \"100000000000000000000\" for flag -max-conn: value out of range"},
      {"list.json", R"({"digest-pfx-collapse": ","})",
       "invalid value \",\" for flag -digest-pfx-collapse: empty list"},
      {"array.json", R"([1, 2])", "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config r;
    Output o;
    testing::Wire(r, o);
    int64_t n = 0;
    StringSlice l;
    r.Init();
    r.Add(&n, "max-conn", "");
    r.Add(&l, "digest-pfx-collapse", "");
    std::string path = dir.Write(c.name, c.content);
    EXPECT_EQ(r.Parse({"-config-file", path}).Message(), path + ": " + c.err_suffix);
  }
  // Malformed JSON names the file.
  std::string bad = dir.Write("broken.json", "{\"max-conn\": ");
  Error e = cfg().Parse({"-config-file", bad});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with(bad + ": ")) << e.Message();
}

TEST_F(Registry, MissingConfigFiles) {
  // The default list is skipped when missing.
  ASSERT_FALSE(cfg().Parse({}));
  std::string missing = dir.path() + "/missing.json";
  Make();
  EXPECT_EQ(cfg().Parse({"--config-file", missing}).Message(),
            "open " + missing + ": no such file or directory");
  Make();
  EXPECT_FALSE(cfg().Parse({"--config-file", missing, "--config-file-strict=false"}));
  Make();
  cfg().Environ = std::vector<std::string>{"TW_CONFIG_FILE=" + missing};
  EXPECT_TRUE(cfg().Parse({}));  // named in the environment is explicit too
  // A directory opens but cannot be read: skipped even when strict.
  Make();
  EXPECT_FALSE(cfg().Parse({"--config-file", dir.path()}));
}

TEST_F(Registry, DefaultConfigFileIsRead) {
  dir.Write("default.conf", R"({"max-conn": 12})");
  ASSERT_FALSE(cfg().Parse({}));
  EXPECT_EQ(max_conn, 12);
  EXPECT_EQ(cfg().Source("max-conn"), "cfgfile");
}

TEST_F(Registry, ParameterStorePagingAndNames) {
  FakeStore* store = UseStore();
  store->pages["/a/"] = {
      ParameterPage{{{"/a/max-conn", "10"}, {"/a/", "skipped: no longer than the path"}}, ""},
      ParameterPage{{{"/a/api-token", std::nullopt}}, ""},
  };
  store->pages["/b/"] = {ParameterPage{{{"/b/max-conn", "20"},           // /a/ supplied it first
                                        {"other/ratio", "2.5"},          // not under the path
                                        {"/b/wait", "not a duration"}},  // dropped
                                       ""}};
  token = "preset";
  ASSERT_FALSE(cfg().Parse({"-parameter-store-prefix", "/a,/b/"}));
  EXPECT_EQ(max_conn, 10);
  EXPECT_EQ(token, "");  // an absent value counts as empty text
  EXPECT_EQ(cfg().Source("api-token"), "awsps");
  EXPECT_EQ(wait, std::chrono::seconds(5));
  EXPECT_EQ(cfg().Source("wait"), "");
  std::vector<std::pair<std::string, std::string>> want = {{"/a/", ""}, {"/a/", "1"}, {"/b/", ""}};
  EXPECT_EQ(store->calls, want);
}

TEST_F(Registry, ParameterStoreRepeatedTokenEndsPaging) {
  FakeStore* store = UseStore();
  store->repeat_token = true;
  store->pages["/p/"] = {ParameterPage{{{"/p/max-conn", "5"}}, ""},
                         ParameterPage{{{"/p/host-id", "6"}}, ""}};
  ASSERT_FALSE(cfg().Parse({"-parameter-store-prefix", "/p"}));
  EXPECT_EQ(store->calls.size(), 2u);
  EXPECT_EQ(host, 6u);
}

TEST_F(Registry, ParameterStoreErrors) {
  FakeStore* store = UseStore();
  store->fail = Error("AccessDeniedException: not allowed");
  EXPECT_EQ(cfg().Parse({"-parameter-store-prefix", "/p"}).Message(),
            "AccessDeniedException: not allowed");

  Config r;
  Output o;
  testing::Wire(r, o);
  r.Init();
  EXPECT_EQ(r.Parse({"-parameter-store-prefix", "/p"}).Message(), "failed to create ssm client");
  r.NewParameterStore = []() -> std::expected<std::unique_ptr<ParameterStore>, Error> {
    return nullptr;
  };
  EXPECT_EQ(r.Parse({"-parameter-store-prefix", "/p"}).Message(), "failed to create ssm client");
  r.NewParameterStore = []() -> std::expected<std::unique_ptr<ParameterStore>, Error> {
    return std::unexpected(Error("no credentials"));
  };
  EXPECT_EQ(r.Parse({"-parameter-store-prefix", "/p"}).Message(), "no credentials");
}

TEST_F(Registry, ParameterStorePrefixFromAFile) {
  FakeStore* store = UseStore();
  store->pages["/f/"] = {ParameterPage{{{"/f/max-conn", "77"}}, ""}};
  std::string f = dir.Write("ps.json", R"({"parameter-store-prefix": "/f"})");
  ASSERT_FALSE(cfg().Parse({"-config-file", f}));
  EXPECT_EQ(max_conn, 77);
  EXPECT_EQ(cfg().Source("parameter-store-prefix"), "cfgfile");
  EXPECT_EQ(cfg().Source("config-file"), "args");
}

TEST_F(Registry, NoParameterStoreWithoutPrefix) {
  UseStore();
  ASSERT_FALSE(cfg().Parse({}));
  EXPECT_EQ(created, 0);
}

TEST_F(Registry, VersionExitsBeforeReadingTheParameterStore) {
  FakeStore* store = UseStore();
  try {
    cfg().Parse({"--version", "-parameter-store-prefix", "/p"});
    FAIL() << "no exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(out.Text(), "prog version 1.2.3\n");
  EXPECT_TRUE(store->calls.empty());
}

TEST_F(Registry, ExitingOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {
      {{"-build-version"}, "built now\n"},
      {{"--help"}, "prog is \n\n"},
      {{"-h"}, "prog is \n\n"},
      {{"--help-json"}, "{\"name\":\"prog\",\"version\":\"1.2.3\",\"buildVersion\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Config r;
    Output o;
    testing::Wire(r, o);
    r.Init();
    try {
      r.Parse(c.args);
      ADD_FAILURE() << "no exit";
    } catch (const Exited& e) {
      EXPECT_EQ(e.status, 0);
    }
    EXPECT_TRUE(o.Text().starts_with(c.starts)) << o.Text();
  }
}

TEST_F(Registry, CommandLineErrorsAreReturned) {
  EXPECT_EQ(cfg().Parse({"--nope"}).Message(), "flag provided but not defined: -nope");
  EXPECT_EQ(cfg().Parse({"--max-conn"}).Message(), "flag needs an argument: -max-conn");
}

TEST_F(Registry, EnvPrefixWithEquals) {
  cfg().EnvPrefix = "T=W";
  EXPECT_EQ(cfg().Parse({}).Message(), "invalid character in environment prefix: '='");
}

TEST_F(Registry, EmptyTextOnTheCommandLineStaysSetWithoutSource) {
  cfg().Environ = std::vector<std::string>{"TW_API_TOKEN=fromenv"};
  ASSERT_FALSE(cfg().Parse({"-api-token="}));
  EXPECT_EQ(token, "");
  EXPECT_EQ(cfg().Source("api-token"), "");
}

TEST_F(Registry, SetMultipleWithSource) {
  ASSERT_FALSE(cfg().Parse({"-max-conn", "3"}));
  cfg().SetMultipleWithSource("api", {{"max-conn", "4"},   // set by the command line: kept
                                      {"host-id", "5"},    // applied
                                      {"ratio", "bad"},    // rejected: dropped
                                      {"no-such", "1"}});  // ignored
  EXPECT_EQ(max_conn, 3);
  EXPECT_EQ(host, 5u);
  EXPECT_EQ(ratio, 1);
  EXPECT_EQ(cfg().Source("host-id"), "api");
  EXPECT_EQ(cfg().Source("ratio"), "");
  // Once set from the API, a later batch leaves it alone.
  cfg().SetMultipleWithSource("api", {{"host-id", "6"}});
  EXPECT_EQ(host, 5u);
}

TEST_F(Registry, CurrentConfig) {
  cfg().Environ = std::vector<std::string>{"TW_API_TOKEN=secret"};
  ASSERT_FALSE(cfg().Parse({"-proxy-uri", "socks5://user:pw@host:1080", "-dry-run"}));
  CurrentOptions cur = cfg().CurrentConfig();
  EXPECT_EQ(cur.size(), 16u);  // eight options here and the registry's own eight
  EXPECT_EQ(cur.begin()->first, "api-token");
  EXPECT_EQ(cur["api-token"].Value, "<sensitive>");  // the secret never leaves the registry
  EXPECT_EQ(cur["api-token"].Source, "environ");
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["proxy-uri"].Value, "socks5://user:xxxxx@host:1080");
  EXPECT_EQ(cur["proxy-uri"].Source, "args");
  EXPECT_EQ(cur["dry-run"].Value, "true");
  EXPECT_EQ(cur["max-conn"].Value, "8000");
  EXPECT_EQ(cur["max-conn"].Source, "");
  EXPECT_FALSE(cur["max-conn"].Sensitive);
  EXPECT_EQ(cur["wait"].Value, "5s");
  EXPECT_EQ(proxy, "socks5://user:pw@host:1080");  // the variables keep the real values
  EXPECT_EQ(token, "secret");
}

TEST_F(Registry, InitIsIdempotentAndClearsSources) {
  ASSERT_FALSE(cfg().Parse({"-max-conn", "3"}));
  EXPECT_EQ(cfg().Source("max-conn"), "args");
  cfg().Init();  // no "flag redefined" fault
  EXPECT_EQ(cfg().Source("max-conn"), "");
}

enum class Level : int64_t { kLow = 1 };

TEST_F(Registry, Kinds) {
  Level level = Level::kLow;
  cfg().Add(&level, "level", "a named kind over an integer");
  EXPECT_EQ(cfg().Flags().Lookup("level")->def_value, "1");
  ASSERT_FALSE(cfg().Parse({"-level", "3"}));
  EXPECT_EQ(static_cast<int64_t>(level), 3);

  std::vector<int> unsupported;
  try {
    cfg().Add(&unsupported, "odd", "");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "variable type not supported for option odd");
  }
}

}  // namespace
}  // namespace twa::config

namespace twa::config {
namespace {

TEST(Normalize, EnvironmentEntries) {
  auto got = Config::Normalize("TW", {"TW_API_TOKEN=x", "TW_LOG_TYPE=stderr", "TW_A=b=c",
                                      "TW_EMPTY=", "TW_NOVALUE", "TWX_A=1", "tw_A=1", "HOME=/"});
  std::vector<std::pair<std::string, std::string>> want = {
      {"api-token", "x"}, {"log-type", "stderr"}, {"a", "b=c"}, {"empty", ""}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace twa::config
