/*
 * Runs the agent's option reading with fixed arguments, an empty environment and an exit hook that
 * throws, then checks the registered options, their parsed values and the printed texts. The
 * Startup tests stop after readOptions. The Validation tests go on to snifferagent::Validate,
 * which needs the options already read, adjusts some of them in place and fills in the derived
 * settings. The last test covers the tag delimiter value type by itself.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/agent.h"
#include "app/identity.h"
#include "config/config.h"

namespace twa::app {
namespace {

// Thrown by the exit hook in place of ending the process. The throw unwinds out of the code that
// asked to exit, so nothing after that call runs and the test can look at the status.
struct Exited {
  int status;
};

// Runs the start-up sequence with the given arguments and no environment.
class Startup : public ::testing::Test {
 protected:
  // Everything is set on cfg before readOptions, which may print or exit while it runs. It is
  // meant to be called once in a test, since it opens a new output file each time.
  void Start(std::vector<std::string> args) {
    out_ = std::tmpfile();
    // An explicit empty list stands in for the process environment, so variables set on the
    // machine running the tests do not change the results.
    cfg.Environ = std::vector<std::string>{};
    cfg.Out = out_;
    cfg.Exit = [](int status) { throw Exited{status}; };
    // The first element takes the place of argv[0], so the options proper start at the second.
    args.insert(args.begin(), "/usr/sbin/de-ravaz-uziva");
    cfg.ProcessArgs = args;
    readOptions(cfg, opts);
  }
  void TearDown() override {
    // The check covers a test that ends before Start has opened the file. Closing a file from
    // tmpfile also deletes it.
    if (out_) std::fclose(out_);
  }
  std::string Printed() {
    // A stream that was last written to needs a flush or a seek before it is read. The rewind also
    // makes each call return the whole output, so a test may call this twice.
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }

  config::Config cfg;
  Options opts;
  std::FILE* out_ = nullptr;
};

TEST_F(Startup, EveryOptionWithDefaultAndVisibility) {
  // Only the host id is given, and its row below still expects "0", so the listing shows defaults
  // and not current values.
  Start({"--host-id", "1"});
  // name, default, hidden
  struct Row {
    // Rows are matched by position, so a new option has to be inserted where the listing puts it,
    // in alphabetical order, and not appended.
    const char* name;
    // The default as the listing prints it, always a text: a duration of five minutes is "5m0s"
    // and a list is joined with commas.
    const char* def;
    bool hidden;
  } want[] = {
      {"aggr-bin-proto", "true", false},
      {"aggr-statsd-proto", "false", false},
      {"aggr-uri", "{RUNDIR}/tarnwell/tw-aggregator/ipc.gob,127.0.0.1:8034", false},
      {"api-token", "", false},
      {"api-uri", "https://api.tarnwell.com/api", false},
      {"autolimit-digest-rate", "true", true},
      {"binding", "", false},
      {"binding-add-interfaces", "", true},
      {"block-fanout", "false", true},
      {"build-version", "false", true},
      {"capture-buflen", "8388608", false},
      {"capture-device", "", false},
      {"capture-mode", "auto", true},
      {"capture-snaplen", "65552", false},
      {"capture-subsampling", "0", true},
      {"capture-timeout", "0", false},
      {"config-file", "/etc/tarnwell/de-ravaz-uziva.conf,/etc/tarnwell/global.conf", false},
      {"config-file-strict", "true", false},
      {"cpu-list", "", false},
      {"debug-queries", "", false},
      {"digest-hex-in-object-names", "true", false},
      {"digest-metrics", "true", false},
      {"digest-mode", "default", false},
      {"digest-pfx-collapse", "", false},
      {"digest-queue-size", "500", false},
      {"digest-stopwords", "", true},
      {"disable-caller-metrics", "false", true},
      {"disable-db-metrics", "false", true},
      {"disable-sampling", "false", false},
      {"disable-tagging", "false", true},
      {"disable-user-metrics", "false", true},
      {"dry-run", "false", true},
      {"dump-file", "", true},
      {"dyn-sample-text", "false", false},
      {"enable-audit-first-filter", "false", true},
      {"enable-cardinality-metrics", "false", true},
      {"enable-query-tags", "true", false},
      {"fetch-config", "true", true},
      {"h", "false", true},
      {"help", "false", false},
      {"help-json", "false", false},
      {"help-secret", "false", true},
      {"host-id", "0", false},
      {"license", "false", true},
      {"lock-dir", "/run/de-ravaz-uziva", false},
      {"log-dir", "/var/log/tarnwell/", false},
      {"log-level", "4", false},
      {"log-max-backups", "5", false},
      {"log-max-size", "50", false},
      {"log-type", "file", false},
      {"max-avg-digest-rate", "10", false},
      {"max-cardinality-slots", "0", true},
      {"max-conn", "8000", false},
      {"max-digest-length", "2048", false},
      {"max-important-sample-length", "16384", false},
      {"max-query-slots", "20000", false},
      {"max-sample-length", "4096", true},
      {"max-sample-slots", "7500", false},
      {"max-tag-slots", "1000000", false},
      {"max-workers", "256", false},
      {"mem-budget", "67108864", false},
      {"metrics-agent-name", "tw-redis-metrics", true},
      {"mysql-metrics-uri", "", true},
      {"num-procs", "1", false},
      {"override-os-certs", "false", true},
      {"parameter-store-prefix", "", false},
      {"pcap-helper", "", false},
      {"pid-dir", "/var/run", true},
      {"profiling", "", true},
      {"prometheus-listen", "", false},
      {"prometheus-max-clients", "100", false},
      {"prometheus-max-digests", "100", false},
      {"prometheus-top-window", "5m0s", false},
      {"proxy-uri", "", false},
      {"query-audit-pattern", "", true},
      {"query-blacklist-pattern", "", false},
      {"query-comment-pattern", "", true},
      {"query-log", "", false},
      {"query-log-buffer-size", "4096", true},
      {"query-obfuscation", "0", false},
      {"query-whitelist-pattern", "", false},
      {"robust-rate", "1", true},
      {"robust-timeout", "5s", true},
      {"rtime-warn", "1h0m0s", false},
      {"run-dir", "/var/run/tarnwell", false},
      {"sample-batch-size", "0", true},
      {"sample-interval", "360", false},
      {"sample-min-family-time", "1", false},
      {"sample-rate-limit", "120", false},
      {"skip-certs", "false", true},
      {"stream-length-limit", "100", false},
      {"subsample-scaling", "true", true},
      {"support-ipv6", "auto", false},
      {"tag-allowlist", "", false},
      {"tag-blacklist", "uuid", true},
      {"tag-delimiters", "= ", false},
      {"tag-denylist", "uuid", false},
      {"tag-with-conn-id-level", "0", true},
      {"version", "false", false},
      {"vlan-id", "0", false},
      {"vlan-level", "0", false},
  };
  auto doc = nlohmann::json::parse(cfg.UsageJSONText(true, false));
  // This has to be an ASSERT: with more options than rows, the loop below would read past the end
  // of want.
  ASSERT_EQ(doc["options"].size(), std::size(want));
  size_t i = 0;
  for (const auto& o : doc["options"]) {
    const Row& w = want[i++];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(o["name"], w.name);
    EXPECT_EQ(o["default"], w.def);
    EXPECT_EQ(o["scope"], w.hidden ? "hidden" : "public");
  }
  auto cur = cfg.CurrentConfig();
  EXPECT_TRUE(cur["api-token"].Sensitive);
  size_t sensitive = 0;
  // Adding up the flags over all options catches a second option marked sensitive by mistake,
  // which the check of api-token alone would miss.
  for (const auto& [_, c] : cur) sensitive += c.Sensitive;
  EXPECT_EQ(sensitive, 1u);  // api-token is the one sensitive option
}

TEST_F(Startup, FilledHelpTexts) {
  Start({"--host-id", "1"});
  const auto& flags = cfg.Flags();
  EXPECT_EQ(flags.Lookup("log-level")->usage, "Logging level (DISABLED, FATAL, ... DEBUG)");
  EXPECT_EQ(flags.Lookup("query-obfuscation")->usage, "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");
  EXPECT_EQ(flags.Lookup("log-type")->usage, "Output type for logging (file|syslog|stderr)");
}

TEST_F(Startup, IdentityAndSources) {
  // The last argument sets an option to the value it has by default, to tell "given" apart from
  // "changed".
  Start({"--host-id", "17", "--digest-mode", "cmdonly", "--disable-db-metrics=false"});
  EXPECT_EQ(cfg.Name, "de-ravaz-uziva");
  EXPECT_EQ(cfg.Version, "1.9.183");
  EXPECT_EQ(cfg.EnvPrefix, "TW");
  EXPECT_EQ(cfg.BuildVersion, BuildVersion());
  EXPECT_EQ(opts.metric_name_prefix, "tw_redis_query");
  EXPECT_EQ(opts.error_metric_kind, "redis");
  EXPECT_TRUE(opts.report_incomplete_payload);
  EXPECT_EQ(opts.host_id, 17u);
  EXPECT_EQ(opts.digest_mode->Int(), 4);
  EXPECT_EQ(cfg.Source("host-id"), "cmdline");
  // The source is "cmdline" because the option was given, even though its value equals the
  // default. An option that was not given, such as max-conn below, has an empty source.
  EXPECT_EQ(cfg.Source("disable-db-metrics"), "cmdline");
  EXPECT_EQ(cfg.Source("max-conn"), "");
}

TEST_F(Startup, DigestModeChoices) {
  struct {
    const char* in;
    int64_t bits;
  } cases[] = {{"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}};
  // All cases run on the same option value, so they also show that Set replaces the mode: after
  // hexterminator (2), cmdonly gives 4 and not 6.
  Start({"--host-id", "1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ASSERT_FALSE(opts.digest_mode->Set(c.in));
    EXPECT_EQ(opts.digest_mode->Int(), c.bits);
  }
  // The choices are case sensitive here, whereas validation accepts "SYNC" as a capture mode and
  // lowers it.
  EXPECT_EQ(opts.digest_mode->Set("Aggressive").Message(), "value not allowed");
}

TEST_F(Startup, TagBlacklistIsTheDenylist) {
  Start({"--host-id", "1", "--tag-blacklist", "db,origin"});
  // The older name writes to the same list, and the given items replace the default "uuid" instead
  // of being added to it.
  EXPECT_EQ(opts.tag_denylist.Items(), (std::vector<std::string>{"db", "origin"}));
  // The value is reported under tag-denylist, whichever of the two names was used.
  EXPECT_EQ(cfg.CurrentConfig()["tag-denylist"].Value, "db,origin");
}

TEST_F(Startup, HelpSecretListsEverything) {
  try {
    Start({"--help-secret"});
    // Reached only if Start returns, that is, if the option did not cause an exit.
    FAIL() << "no exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(Printed(), cfg.UsageText(true));
  // dry-run is one of the hidden options, so finding it shows that they are listed too.
  EXPECT_NE(Printed().find("  -dry-run="), std::string::npos);
}

TEST_F(Startup, License) {
  try {
    Start({"--license"});
    FAIL() << "no exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(Printed(), std::string(LicenseText()) + "\n");
}

// What validation derives, for runs that pass it. A capture file needs no
// capture rights; num-procs 0 leaves this process's processors alone.
TEST(Validation, DerivesTheSettings) {
  struct Case {
    std::vector<std::string> args;
    // Receives both objects because validation rewrites some options in place, such as the lengths
    // and the binding, and puts other results into the settings.
    std::function<void(const Options&, const Settings&)> check;
  };
  std::vector<Case> cases = {
      {{"--max-sample-length", "0", "--max-important-sample-length", "100"},
       [](const Options& o, const Settings&) {
         // Zero stands for the largest length, 63488. The important length may not be below the
         // ordinary one, so the given 100 is raised to 63488 as well.
         EXPECT_EQ(o.max_sample_length, 63488);
         EXPECT_EQ(o.max_important_sample_length, 63488);
       }},
      {{"--max-sample-length", "100", "--max-important-sample-length", "50"},
       [](const Options& o, const Settings&) {
         // The same rule with plain numbers: 50 is below 100 and is raised to it.
         EXPECT_EQ(o.max_important_sample_length, 100);
       }},
      {{"--binding", "10.0.0.2:6379,10.0.0.1:6379", "--capture-mode", "SYNC",
        "--max-digest-length", "-1"},
       [](const Options& o, const Settings& s) {
         EXPECT_FALSE(s.supportIPv6);
         // The settings keep the binding as it was given, while the option itself is rewritten in
         // sorted order.
         EXPECT_EQ(s.configuredBinding, "10.0.0.2:6379,10.0.0.1:6379");
         EXPECT_EQ(o.binding, "10.0.0.1:6379,10.0.0.2:6379");
         EXPECT_EQ(o.capture_mode, "sync");
         EXPECT_EQ(s.captureMode, sniffer::CapSyncModeSync);
         // A negative length is replaced by 65000.
         EXPECT_EQ(o.max_digest_length, 65000);
         // {RUNDIR} is replaced by the run directory, /var/run/tarnwell. The default address goes
         // on with /tarnwell itself, which is why the part appears twice.
         EXPECT_EQ(o.aggr_uri.Items(),
                   (std::vector<std::string>{"/var/run/tarnwell/tarnwell/tw-aggregator/ipc.gob",
                                             "127.0.0.1:8034"}));
       }},
      {{"--binding", "10.0.0.1:6379,[::1]:6379", "--capture-subsampling", "3"},
       [](const Options&, const Settings& s) {
         // With support-ipv6 left at "auto", one IPv6 address in the binding is enough to turn it
         // on.
         EXPECT_TRUE(s.supportIPv6);
         // The option is a power of two: 3 keeps one connection in 2^3 = 8, and counts are scaled
         // by 8.
         EXPECT_EQ(s.subsampleScale, 8u);
       }},
      {{"--binding", "[::1]:6379", "--support-ipv6", "false", "--capture-subsampling", "64",
        "--dry-run"},
       [](const Options&, const Settings& s) {
         // An explicit "false" wins over the IPv6 address in the binding.
         EXPECT_FALSE(s.supportIPv6);
         EXPECT_EQ(s.subsampleScale, 256u);  // the filter keeps one connection in 256
         EXPECT_TRUE(s.client->readOnly);
         EXPECT_FALSE(s.vlanLevelSet);
       }},
      {{"--capture-subsampling", "9", "--vlan-level", "0"},
       [](const Options&, const Settings& s) {
         EXPECT_EQ(s.subsampleScale, 256u);
         // The option was given as 0, which is also its default, so the flag records that it was
         // set and not that it differs. The case above leaves it out and gets false.
         EXPECT_TRUE(s.vlanLevelSet);
       }},
      {{"--capture-subsampling", "9", "--subsample-scaling=false"},
       [](const Options&, const Settings& s) { EXPECT_EQ(s.subsampleScale, 1u); }},
      {{"--disable-sampling", "--dyn-sample-text"},
       [](const Options& o, const Settings& s) {
         // dyn-sample-text overrides disable-sampling, so sampling stays on when both are given.
         EXPECT_FALSE(o.disable_sampling);
         EXPECT_FALSE(s.client->readOnly);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    config::Config run;
    Options o;
    Settings settings;
    run.Environ = std::vector<std::string>{};
    run.Out = stderr;
    // No case here is expected to exit. If one is refused, the exception leaves the test body and
    // fails it.
    run.Exit = [](int status) { throw Exited{status}; };
    run.ProcessArgs = {"de-ravaz-uziva", "--host-id", "1", "--api-token", "t",
                       "--fetch-config=false", "--log-type", "stderr", "--num-procs", "0",
                       "--dump-file", "x.pcap", "--binding", "127.0.0.1:6379"};
    run.ProcessArgs.insert(run.ProcessArgs.end(), c.args.begin(), c.args.end());
    readOptions(run, o);
    snifferagent::Validate(run, o, settings);
    c.check(o, settings);
  }
}

// An empty api-uri: no token, no API client and no configuration fetched
// (fetch-config stays on); an empty aggr-uri is an empty list.
TEST(Validation, StandaloneNeedsNoTokenAndMakesNoClient) {
  config::Config run;
  Options o;
  Settings settings;
  run.Environ = std::vector<std::string>{};
  run.Out = stderr;
  run.Exit = [](int status) { throw Exited{status}; };
  run.ProcessArgs = {"de-ravaz-uziva",
                     "--host-id",
                     "1",
                     "--api-uri",
                     "",
                     "--aggr-uri",
                     "",
                     "--log-type",
                     "stderr",
                     "--num-procs",
                     "0",
                     "--dump-file",
                     "x.pcap",
                     "--binding",
                     "127.0.0.1:6379"};
  // There is no --api-token among the arguments, and an exit would throw, so getting past the next
  // two calls is itself part of the check.
  readOptions(run, o);
  snifferagent::Validate(run, o, settings);
  EXPECT_EQ(settings.client, nullptr);
  EXPECT_TRUE(o.fetch_config);
  EXPECT_TRUE(o.aggr_uri.Items().empty());
  // The reported value must be empty too, which shows that the default addresses do not come back.
  EXPECT_EQ(run.CurrentConfig()["aggr-uri"].Value, "");
}

// Zero, two or four characters are taken as they are, and a single one gets a space as its
// partner, so ":" becomes ": ". Three and five are refused.
TEST(TagDelimiters, Lengths) {
  struct {
    const char* in;
    const char* err;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {":", "", ": "},
      {":;", "", ":;"},
      {"=;:,", "", "=;:,"},
      {"abc", "invalid number of delimiters", "= "},
      {"abcde", "invalid number of delimiters", "= "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A new value for each case, so a refused text can be seen to leave the initial "= "
    // unchanged.
    TagDelimiters d("= ");
    EXPECT_EQ(d.Set(c.in).Message(), c.err);
    EXPECT_EQ(d.String(), c.want);
  }
}

}  // namespace
}  // namespace twa::app
