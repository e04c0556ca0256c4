#include <gtest/gtest.h>

#include "config/config.h"
#include "config/internal/jsontext.h"
#include "testing.h"

namespace twa::config {
namespace {

// The listings are compared byte for byte: other programs and people read them.

class Usage : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Wire(cfg, out);
    cfg.Name = "de-ravaz-uziva";
    cfg.Version = "1.9.183";
    cfg.ConfigFile = "/etc/tw.conf";
    cfg.Init();
    cfg.Add(&token, "api-token", "The token to use for API communications");
    cfg.Add(&aggr, "aggr-uri", "The URI of the Tarnwell tw-aggregator agent");
    cfg.Add(&mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
    cfg.Add(&max_conn, "max-conn", "Track at most this many connections");
    cfg.Add(&proxy, "proxy-uri", "The URI for a http, https or socks5 proxy");
    cfg.Add(&quote, "quote", "Escapes <&>");
    cfg.Add(&thirty, "exactly-thirty-wide-opts", "Thirty");
    cfg.Add(&thirty_one, "exactly-thirty-one-wide-x", "Thirty-one");
    cfg.AddSensitive("api-token");
    cfg.AddRedacted("proxy-uri");
    cfg.AddHidden({"capture-mode"});
    ASSERT_FALSE(cfg.Parse(
        {"-max-conn", "10", "-proxy-uri", "socks5://user:pw@host:1080", "-api-token", "tok"}));
  }

  testing::Output out;
  Config cfg;
  std::string token, mode = "auto", proxy, quote = "say \"hi\"\n", thirty, thirty_one;
  StringSlice aggr{"{RUNDIR}/tarnwell/tw-aggregator/ipc.gob", "127.0.0.1:8034"};
  int64_t max_conn = 8000;
};

TEST_F(Usage, HumanListing) {
  const char* want = R"(de-ravaz-uziva is 

  -aggr-uri="{RUNDIR}/tarnwell/tw-aggregator/ipc.gob,127.0.0.1:8034"
                               The URI of the Tarnwell tw-aggregator agent
  -api-token=""                The token to use for API communications
  -config-file="/etc/tw.conf"  Read configuration from this array of files
  -config-file-strict="true"   Return an error if any of config-file files don't exist or can't be read from
  -exactly-thirty-one-wide-x=""
                               Thirty-one
  -exactly-thirty-wide-opts="" Thirty
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -max-conn="8000"             Track at most this many connections
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -quote="say \"hi\"\n"        Escapes <&>
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -aggr-uri                    "{RUNDIR}/tarnwell/tw-aggregator/ipc.gob,127.0.0.1:8034"
  -api-token                   "<sensitive>"
  -config-file                 "/etc/tw.conf"
  -config-file-strict          "true"
  -exactly-thirty-one-wide-x   ""
  -exactly-thirty-wide-opts    ""
  -help                        "false"
  -help-json                   "false"
  -max-conn                    "10"
  -parameter-store-prefix      ""
  -proxy-uri                   "socks5://user:xxxxx@host:1080"
  -quote                       "say \"hi\"\n"
  -version                     "false"
)";
  EXPECT_EQ(cfg.UsageText(false), want);
  cfg.Usage(false);
  EXPECT_EQ(out.Text(), want);
}

TEST_F(Usage, HumanListingWithHiddenOptions) {
  const char* want = R"(de-ravaz-uziva is 

  -aggr-uri="{RUNDIR}/tarnwell/tw-aggregator/ipc.gob,127.0.0.1:8034"
                               The URI of the Tarnwell tw-aggregator agent
  -api-token=""                The token to use for API communications
  -build-version="false"       Show build version and exit
  -capture-mode="auto"         Mode to use in TCP sniffer: AUTO, ASYNC or SYNC
  -config-file="/etc/tw.conf"  Read configuration from this array of files
  -config-file-strict="true"   Return an error if any of config-file files don't exist or can't be read from
  -exactly-thirty-one-wide-x=""
                               Thirty-one
  -exactly-thirty-wide-opts="" Thirty
  -h="false"                   Show this usage message
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -max-conn="8000"             Track at most this many connections
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -quote="say \"hi\"\n"        Escapes <&>
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -aggr-uri                    "{RUNDIR}/tarnwell/tw-aggregator/ipc.gob,127.0.0.1:8034"
  -api-token                   "<sensitive>"
  -build-version               "false"
  -capture-mode                "auto"
  -config-file                 "/etc/tw.conf"
  -config-file-strict          "true"
  -exactly-thirty-one-wide-x   ""
  -exactly-thirty-wide-opts    ""
  -h                           "false"
  -help                        "false"
  -help-json                   "false"
  -max-conn                    "10"
  -parameter-store-prefix      ""
  -proxy-uri                   "socks5://user:xxxxx@host:1080"
  -quote                       "say \"hi\"\n"
  -version                     "false"
)";
  EXPECT_EQ(cfg.UsageText(true), want);
}

class UsageJSON : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Wire(cfg, out);
    cfg.Name = "de-ravaz-uziva";
    cfg.Version = "1.9.183";
    cfg.BuildVersion = "b 1";
    cfg.ConfigFile = "/etc/tw.conf";
    cfg.Init();
    cfg.Add(&proxy, "proxy-uri", "The URI for a http, https or socks5 proxy");
    cfg.Add(&quote, "quote", "Tabs\tand <tags> & \"quotes\"");
    cfg.AddRedacted("proxy-uri");
  }

  testing::Output out;
  Config cfg;
  std::string proxy = "http://u:pw@p:3128", quote = "a\001b";
};

TEST_F(UsageJSON, Compact) {
  const std::string want =
      R"json({"name":"de-ravaz-uziva","version":"1.9.183","buildVersion":"b 1","options":[{"name":"config-file","description":"Read configuration from this array of files","default":"/etc/tw.conf"},{"name":"config-file-strict","description":"Return an error if any of config-file files don't exist or can't be read from","default":"true"},{"name":"help","description":"Show this usage message","default":"false"},{"name":"help-json","description":"Show this usage message as JSON","default":"false"},{"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},{"name":"proxy-uri","description":"The URI for a http, https or socks5 proxy","default":"http://u:xxxxx@p:3128"},{"name":"quote","description":"Tabs\tand <tags> & \"quotes\"","default":"a\u0001b"},{"name":"version","description":"Show version and exit","default":"false"}]})json"
      "\n";
  EXPECT_EQ(cfg.UsageJSONText(false, false), want);
  cfg.UsageJSON(false, false);
  EXPECT_EQ(out.Text(), want);
}

TEST_F(UsageJSON, IndentedWithScope) {
  const std::string want = R"json({
  "name": "de-ravaz-uziva",
  "version": "1.9.183",
  "buildVersion": "b 1",
  "options": [
    {
      "name": "build-version",
      "description": "Show build version and exit",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "config-file",
      "description": "Read configuration from this array of files",
      "default": "/etc/tw.conf",
      "scope": "public"
    },
    {
      "name": "config-file-strict",
      "description": "Return an error if any of config-file files don't exist or can't be read from",
      "default": "true",
      "scope": "public"
    },
    {
      "name": "h",
      "description": "Show this usage message",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "help",
      "description": "Show this usage message",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "help-json",
      "description": "Show this usage message as JSON",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "parameter-store-prefix",
      "description": "Parameter store prefixes comma separated",
      "default": "",
      "scope": "public"
    },
    {
      "name": "proxy-uri",
      "description": "The URI for a http, https or socks5 proxy",
      "default": "http://u:xxxxx@p:3128",
      "scope": "public"
    },
    {
      "name": "quote",
      "description": "Tabs\tand <tags> & \"quotes\"",
      "default": "a\u0001b",
      "scope": "public"
    },
    {
      "name": "version",
      "description": "Show version and exit",
      "default": "false",
      "scope": "public"
    }
  ]
}
)json";
  EXPECT_EQ(cfg.UsageJSONText(true, true), want);
}

TEST_F(UsageJSON, SynopsisWhenSet) {
  cfg.Synopsis = "watches Redis";
  EXPECT_TRUE(cfg.UsageJSONText(false, false)
                  .starts_with(R"({"name":"de-ravaz-uziva","version":"1.9.183",)"
                               R"("synopsis":"watches Redis","buildVersion":"b 1",)"));
  EXPECT_TRUE(cfg.UsageText(false).starts_with("de-ravaz-uziva is watches Redis\n\n"));
}

TEST(JSONString, Escapes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain <a&b>", R"("plain <a&b>")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t\x1f", R"("\n\r\t\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {std::string("bad\xff") + "byte", R"("bad\ufffdbyte")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    internal::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace twa::config
