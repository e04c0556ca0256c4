#include "xnet/hostport.h"

#include <gtest/gtest.h>

#include "xnet/url.h"

namespace twa::xnet {
namespace {

TEST(HostPort, GetBindStr) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0:3306", "[::]:3306"},
      {"127.0.0.1:80", "127.0.0.1:80"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"::1:6379", "[::1]:6379"},
      {"[::1]:6379", "[::1]:6379"},
      {"[fe80:0:0::1]:6379", "[fe80::1]:6379"},
      {"0:1", "[::]:1"},
      {"10.1.2.3:007", "10.1.2.3:7"},
      {"localhost:6379", ""},
      {"1.2.3.4:70000", ""},
      {"1.2.3.4:", ""},
      {"[::1]:", ""},
      {"[]:80", ""},
      {"[::1]80", ""},
      {"1:2", ""},
      {"", ""},
      {"2001:db8::1:99999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetBindStr(c.in), c.want);
  }
}

TEST(HostPort, GetIP) {
  EXPECT_EQ(GetIPStr("[::1]"), "::1");
  EXPECT_EQ(GetIPStr("::ffff:1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(GetIPStr("2001:0db8:0000:0000:0000:0000:0000:0001"), "2001:db8::1");
  EXPECT_EQ(GetIPStr("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
  EXPECT_EQ(GetIPStr("1:0:2:3:4:5:6:7"), "1:0:2:3:4:5:6:7");
  EXPECT_EQ(GetIPStr("::102:304"), "::102:304");
  EXPECT_EQ(GetIPStr("[::1"), "");
  EXPECT_EQ(GetIPStr("1"), "");
  EXPECT_EQ(GetIPStr("01.2.3.4"), "");
  EXPECT_EQ(GetIPStr("fe80::1%eth0"), "");
  EXPECT_EQ(GetIP("10.0.0.1")->len, 4);
  EXPECT_EQ(GetIP("::ffff:10.0.0.1")->len, 4);
  EXPECT_EQ(GetIP("::1")->len, 16);
}

TEST(HostPort, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {
      {"db.local:6379", "db.local", 6379},
      {"[fe80::1]:80", "fe80::1", 80},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"a b:1", "", 0},
      {"a,b:1", "", 0},
      {"u@h:1", "", 0},
      {"h!:1", "", 0},
      {":80", "", 0},
      {"host:", "", 0},
      {"host", "", 0},
      {"host:65536", "", 0},
      {"[]:80", "", 0},
      {"[a[b]:80", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [h, p] = SplitHostAndPort(c.in);
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(p, c.port);
  }
}

TEST(HostPort, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:6379"), std::vector<std::string>{"127.0.0.1:6379"});
  // "localhost" is in every host's /etc/hosts, as 127.0.0.1, ::1 or both.
  auto got = GetOrResolveBindStr("localhost:6379");
  ASSERT_FALSE(got.empty());
  for (const auto& g : got) EXPECT_TRUE(g == "127.0.0.1:6379" || g == "[::1]:6379") << g;
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:1").empty());
  EXPECT_TRUE(GetOrResolveBindStr("bad host:1").empty());
}

TEST(URL, ParseAndRedact) {
  auto u = ParseURL("socks5://user:p%40ss@proxy.local:1080/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->Hostname(), "proxy.local");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->Redacted(), "socks5://user:xxxxx@proxy.local:1080/x");
  auto v6 = ParseURL("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");
}

TEST(URL, ErrorsNeverShowThePassword) {
  for (const char* bad : {"http://user:hunter2@host:12ab", "http://user:hunter2@[::1", "://user:hunter2@x",
                          "http://user:hunter2@host:1\n"}) {
    SCOPED_TRACE(bad);
    auto u = ParseURL(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message().find("hunter2"), std::string::npos) << u.error().Message();
    EXPECT_TRUE(u.error().Message().starts_with("parse \"")) << u.error().Message();
  }
}

// Proxy passwords as users type them: the user information runs to the last
// "@", so "/", "?", "#", "@" and a stray "%" belong to the password.
TEST(URL, ProxyPasswordsTypedUnescaped) {
  struct Case {
    const char* in;
    const char* user;
    const char* password;
    const char* host;
  } cases[] = {
      {"http://u:se/cret@127.0.0.1:3128", "u", "se/cret", "127.0.0.1:3128"},
      {"http://u:a?b#c@proxy:3128", "u", "a?b#c", "proxy:3128"},
      {"socks5://u:a@b/c@[::1]:1080", "u", "a@b/c", "[::1]:1080"},
      {"http://u:100%@proxy:3128", "u", "100%", "proxy:3128"},
      {"http://u:p%40ss@proxy:3128", "u", "p@ss", "proxy:3128"},  // already escaped
      {"http://u%2Fx:p w\"@proxy:3128/", "u/x", "p w\"", "proxy:3128"},
      {"http://proxy:3128", "", "", "proxy:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseProxyURL(c.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    if (*c.password) {
      EXPECT_EQ(u->Redacted().find(c.password), std::string::npos) << u->Redacted();
    }
  }
  for (const char* bad : {"http://u:se/cret@host:x", "http://u:se/cret@[::1", "http://u:se/cret@h:1\n"}) {
    SCOPED_TRACE(bad);
    auto u = ParseProxyURL(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message().find("se/cret"), std::string::npos) << u.error().Message();
    EXPECT_EQ(u.error().Message().find("cret"), std::string::npos) << u.error().Message();
  }
}

}  // namespace
}  // namespace twa::xnet
