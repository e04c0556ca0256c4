#include "xnet/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "testpeers.h"

namespace twa::xnet {
namespace {

using testpeers::FreePort;
using testpeers::Process;
using testpeers::WaitForPort;

// A dialer that only records that it was chosen.
class NamedDialer : public Dialer {
 public:
  explicit NamedDialer(std::string n) : name(std::move(n)) {}
  DialResult Dial(std::string_view, std::string_view) override { return std::unexpected(Error(name)); }
  std::string name;
};

// Sets environment variables for one test and puts them back after.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }
  static constexpr const char* kNames[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                                           "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PerHost, BypassTable) {
  auto def = std::make_shared<NamedDialer>("def");
  auto bypass = std::make_shared<NamedDialer>("bypass");
  PerHost ph(def, bypass);
  ph.AddFromString("10.0.0.0/8, *.corp., apihost.lan,, 192.168.1.7 ,fd00::/8, bad/cidr, host.example.");
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "bypass"},     {"11.0.0.1", "def"},          {"db.corp", "bypass"},
      {"corp", "bypass"},         {"a.b.corp", "bypass"},       {"xcorp", "def"},
      {"apihost.lan", "bypass"},  {"eu.apihost.lan", "def"},    {"192.168.1.7", "bypass"},
      {"192.168.1.8", "def"},     {"fd12::1", "bypass"},        {"fe80::1", "def"},
      {"host.example", "bypass"}, {"HOST.example", "def"},      {"::ffff:10.9.9.9", "bypass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(static_cast<NamedDialer*>(ph.dialerForRequest(c.host))->name, c.want);
  }
  EXPECT_EQ(ph.bypassZones, std::vector<std::string>{".corp"});
  EXPECT_EQ(ph.bypassHosts, (std::vector<std::string>{"apihost.lan", "host.example"}));
  // Dial splits off the port and hands the whole address to the chosen dialer.
  EXPECT_EQ(ph.Dial("tcp", "10.1.2.3:80").error().Message(), "bypass");
  EXPECT_EQ(ph.Dial("tcp", "eu.apihost.lan:443").error().Message(), "def");
  EXPECT_FALSE(ph.Dial("tcp", "no-port").error().Message().empty());
}

TEST(FromURL, Forms) {
  auto direct = std::make_shared<NamedDialer>("direct");
  struct Case {
    const char* url;
    const char* addrOrErr;
    const char* user;
    const char* password;
  } cases[] = {
      {"socks5://proxy.local", "proxy.local:1080", "", ""},
      {"socks://u:p@proxy.local:9050", "proxy.local:9050", "u", "p"},
      {"socks5://u@[::1]", "[::1]:1080", "u", ""},
      {"socks5://proxy.local:0", "proxy: invalid port in proxy.local:0", "", ""},
      {"socks5://proxy.local:70000", "proxy: invalid port in proxy.local:70000", "", ""},
      {"http://proxy.local:3128", "proxy: unknown scheme: http", "", ""},
      {"proxy.local", "proxy: invalid URL", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << u.error().Message();
    auto d = FromURL(&*u, direct);
    if (!d) {
      EXPECT_EQ(d.error().Message(), c.addrOrErr);
      continue;
    }
    auto* s = dynamic_cast<socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr, c.addrOrErr);
    EXPECT_EQ(s->user, c.user);
    EXPECT_EQ(s->password, c.password);
    EXPECT_EQ(s->network, "tcp");
    EXPECT_EQ(s->forward, direct);
  }
  EXPECT_EQ(FromURL(nullptr, direct).error().Message(), "proxy: invalid URL");
}

TEST(FromEnvironment, Choice) {
  EnvGuard env;
  EXPECT_EQ(FromEnvironment(), DirectDialer());

  setenv("ALL_PROXY", "proxy.local", 1);
  auto d = FromEnvironment();
  auto* s = dynamic_cast<socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr, "proxy.local:1080");

  // An unusable variable is skipped silently; the next one serves.
  setenv("SOCKS_SERVER", "socks5://bad host:x", 1);
  setenv("ALL_PROXY", "socks5://other:1081", 1);
  d = FromEnvironment();
  s = dynamic_cast<socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr, "other:1081");

  setenv("SOCKS_SERVER", "http://not-socks:3128", 1);
  unsetenv("ALL_PROXY");
  setenv("all_proxy", "lower:1082", 1);
  d = FromEnvironment();
  s = dynamic_cast<socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr, "lower:1082");

  setenv("no_proxy", "10.0.0.0/8", 1);
  d = FromEnvironment();
  auto* ph = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->bypassNetworks.size(), 1u);
  setenv("NO_PROXY", "*.corp.lan", 1);
  d = FromEnvironment();
  ph = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->bypassZones, std::vector<std::string>{".corp.lan"});
  EXPECT_TRUE(ph->bypassNetworks.empty());
}

// A one-connection TCP server on loopback that greets with a line.
class HelloServer {
 public:
  HelloServer() {
    fd_ = testpeers::ListenLoopback(&port_);
    th_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        (void)!write(c, "hello\n", 6);
        close(c);
      }
    });
  }
  ~HelloServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread th_;
};

std::string ReadAll(Conn& c) {
  std::string out;
  char buf[64];
  for (;;) {
    ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, n);
  }
}

TEST(Socks5, ThroughMicrosocks) {
  int port = FreePort();
  Process ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(WaitForPort(port));
  HelloServer hello;
  socks5 s("", "", "127.0.0.1:" + std::to_string(port), std::make_shared<timeoutCapableDialer>());
  auto c = s.Dial("tcp", "127.0.0.1:" + std::to_string(hello.Port()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(ReadAll(*c), "hello\n");
  EXPECT_EQ(s.Dial("udp", "127.0.0.1:1").error().Message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
}

TEST(Socks5, MicrosocksWithPassword) {
  int port = FreePort();
  Process ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "pass"});
  ASSERT_TRUE(WaitForPort(port));
  std::string proxy = "127.0.0.1:" + std::to_string(port);
  auto direct = std::make_shared<timeoutCapableDialer>();
  {
    HelloServer hello;
    socks5 s("user", "pass", proxy, direct);
    auto c = s.Dial("tcp", "127.0.0.1:" + std::to_string(hello.Port()));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(ReadAll(*c), "hello\n");
  }
  socks5 wrong("user", "nope", proxy, direct);
  EXPECT_EQ(wrong.Dial("tcp", "127.0.0.1:1").error().Message(),
            "proxy: SOCKS5 proxy at " + proxy + " rejected username/password");
  socks5 anon("", "", proxy, direct);
  EXPECT_EQ(anon.Dial("tcp", "127.0.0.1:1").error().Message(),
            "proxy: SOCKS5 proxy at " + proxy + " requires authentication");
}

TEST(Socks5, ProxyRefusesTarget) {
  int port = FreePort();
  Process ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(WaitForPort(port));
  std::string proxy = "127.0.0.1:" + std::to_string(port);
  socks5 s("", "", proxy, std::make_shared<timeoutCapableDialer>());
  // Nothing listens on the target port: microsocks answers with a failure code.
  auto c = s.Dial("tcp", "127.0.0.1:" + std::to_string(FreePort()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("proxy: SOCKS5 proxy at " + proxy + " failed to connect: "))
      << c.error().Message();
}

// A scripted SOCKS5 server for one connection: it answers the greeting with
// `method`, reads a user/password request when that method is 2, records the
// connect request and sends `reply`.
class ScriptedSocks {
 public:
  ScriptedSocks(uint8_t method, std::string reply) : method_(method), reply_(std::move(reply)) {
    int port = 0;
    fd_ = testpeers::ListenLoopback(&port);
    addr_ = "127.0.0.1:" + std::to_string(port);
    th_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSocks() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  const std::string& Addr() const { return addr_; }
  std::string greeting, request;

 private:
  static bool ReadN(int c, std::string* out, size_t n) {
    while (n > 0) {
      char buf[512];
      ssize_t r = recv(c, buf, std::min(n, sizeof buf), 0);
      if (r <= 0) return false;
      out->append(buf, r);
      n -= r;
    }
    return true;
  }
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    if (ReadN(c, &greeting, 2) && ReadN(c, &greeting, static_cast<uint8_t>(greeting[1]))) {
      char g[2] = {5, static_cast<char>(method_)};
      if (method_ == 0x99) g[0] = 4;  // a wrong version
      (void)!write(c, g, 2);
      std::string auth;
      if (method_ == 2 && ReadN(c, &auth, 2) && ReadN(c, &auth, static_cast<uint8_t>(auth[1]) + 1)) {
        ReadN(c, &auth, static_cast<uint8_t>(auth.back()));
        (void)!write(c, "\x01\x00", 2);
      }
      if (ReadN(c, &request, 4)) {
        uint8_t t = request[3];
        size_t n = t == 1 ? 4 : t == 4 ? 16 : 0;
        if (t == 3 && ReadN(c, &request, 1)) n = static_cast<uint8_t>(request.back());
        ReadN(c, &request, n + 2);
        (void)!write(c, reply_.data(), reply_.size());
      }
    }
    close(c);
  }
  int fd_;
  uint8_t method_;
  std::string reply_;
  std::string addr_;
  std::thread th_;
};

const std::string kOkReply("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);

TEST(Socks5, RequestAddressForms) {
  struct Case {
    const char* dest;
    std::string want;
  } cases[] = {
      {"127.0.0.1:6379", std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x18\xeb", 10)},
      {"[::ffff:127.0.0.1]:6379", std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x18\xeb", 10)},
      {"[::1]:443", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01\x01\xbb"},
      {"apihost.lan:443", std::string("\x05\x01\x00\x03\x0b", 5) + "apihost.lan" + "\x01\xbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    std::string request;
    {
      ScriptedSocks srv(0, kOkReply);
      socks5 s("", "", srv.Addr(), std::make_shared<timeoutCapableDialer>());
      auto conn = s.Dial("tcp", c.dest);
      ASSERT_TRUE(conn) << conn.error().Message();
      conn->Close();
      EXPECT_EQ(srv.greeting, std::string("\x05\x01\x00", 3));
      request = srv.request;
    }
    EXPECT_EQ(request, c.want);
  }
}

TEST(Socks5, Greetings) {
  struct Case {
    std::string user, password, want;
  } cases[] = {
      {"u", "p", std::string("\x05\x02\x00\x02", 4)},
      {"u", "", std::string("\x05\x02\x00\x02", 4)},
      {"", "p", std::string("\x05\x01\x00", 3)},
      {std::string(300, 'u'), "p", std::string("\x05\x01\x00", 3)},
      {"u", std::string(256, 'p'), std::string("\x05\x01\x00", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.size());
    std::string greeting;
    {
      ScriptedSocks srv(0, kOkReply);
      socks5 s(c.user, c.password, srv.Addr(), std::make_shared<timeoutCapableDialer>());
      EXPECT_TRUE(s.Dial("tcp", "127.0.0.1:1"));
      greeting = srv.greeting;
    }
    EXPECT_EQ(greeting, c.want);
  }
}

TEST(Socks5, FailureMessages) {
  struct Case {
    uint8_t method;
    std::string reply;
    const char* dest;
    std::string want;  // after "proxy: " and before the proxy address where it appears
  } cases[] = {
      {0, std::string("\x05\x05\x00\x01", 4), "127.0.0.1:1", "failed to connect: connection refused"},
      {0, std::string("\x05\x2a\x00\x01", 4), "127.0.0.1:1", "failed to connect: unknown error"},
      {0, std::string("\x05\x01\x00\x01", 4), "127.0.0.1:1", "failed to connect: general failure"},
      {0, std::string("\x05\x08\x00\x01", 4), "127.0.0.1:1", "failed to connect: address type not supported"},
      {0xff, "", "127.0.0.1:1", "requires authentication"},
      {0x99, "", "127.0.0.1:1", "has unexpected version 4"},
      {0, std::string("\x05\x00\x00\x07", 4), "127.0.0.1:1", "got unknown address type 7 from SOCKS5 proxy at"},
      {0, std::string("\x05\x00\x00\x01\x01\x02", 6), "127.0.0.1:1", "failed to read address from"},
      {0, std::string("\x05\x00\x00\x03", 4), "127.0.0.1:1", "failed to read domain length from"},
      {0, std::string("\x05\x00\x00\x01\x01\x02\x03\x04\x05", 9), "127.0.0.1:1", "failed to read port from"},
      {0, std::string("\x05", 1), "127.0.0.1:1", "failed to read connect reply from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedSocks srv(c.method, c.reply);
    socks5 s("", "", srv.Addr(), std::make_shared<timeoutCapableDialer>());
    auto conn = s.Dial("tcp", c.dest);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
    EXPECT_NE(conn.error().Message().find(srv.Addr()), std::string::npos) << conn.error().Message();
  }
}

TEST(Socks5, SilentProxyTimesOut) {
  // A listener that accepts (through the backlog) and never answers.
  int port = 0;
  int fd = testpeers::ListenLoopback(&port, 4);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  socks5 s("", "", addr, std::make_shared<timeoutCapableDialer>());
  s.handshakeTimeout = std::chrono::milliseconds(200);
  auto c = s.Dial("tcp", "127.0.0.1:1");
  close(fd);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "proxy: failed to read greeting from SOCKS5 proxy at " + addr + ": read: i/o timeout");
}

TEST(Socks5, LocalRefusals) {
  int port = FreePort();
  Process ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(WaitForPort(port));
  socks5 s("", "", "127.0.0.1:" + std::to_string(port), std::make_shared<timeoutCapableDialer>());
  EXPECT_EQ(s.Dial("tcp", "h:abc").error().Message(), "proxy: failed to parse port number: abc");
  EXPECT_EQ(s.Dial("tcp", "h:0").error().Message(), "proxy: port number out of range: 0");
  EXPECT_EQ(s.Dial("tcp", "h:65536").error().Message(), "proxy: port number out of range: 65536");
  std::string longName(256, 'a');
  EXPECT_EQ(s.Dial("tcp", longName + ":80").error().Message(), "proxy: destination hostname too long: " + longName);
  // The proxy itself unreachable: the direct dialer's error, unchanged.
  socks5 dead("", "", "127.0.0.1:" + std::to_string(FreePort()), std::make_shared<timeoutCapableDialer>());
  auto e = dead.Dial("tcp", "127.0.0.1:1").error().Message();
  EXPECT_NE(e.find("connection refused"), std::string::npos) << e;
  EXPECT_TRUE(e.starts_with("dial tcp 127.0.0.1:")) << e;
}

TEST(Dial, ErrorsAndTimeout) {
  auto r = Dial(nullptr, "tcp", "127.0.0.1:" + std::to_string(FreePort()), std::chrono::seconds(1), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos);
  EXPECT_FALSE(Dial(nullptr, "udp", "127.0.0.1:1", std::chrono::seconds(1), {}));
  EXPECT_FALSE(Dial(nullptr, "tcp", "no-such-host.invalid:1", std::chrono::seconds(1), {}));
  HelloServer hello;
  Signal cancel;
  auto ok = Dial(&cancel, "tcp", "localhost:" + std::to_string(hello.Port()), std::chrono::seconds(1), {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadAll(*ok), "hello\n");
  cancel.Close();
  auto cancelled = Dial(&cancel, "tcp", "localhost:" + std::to_string(hello.Port()), std::chrono::seconds(1), {});
  if (!cancelled) {
    EXPECT_NE(cancelled.error().Message().find("operation was canceled"), std::string::npos);
  }
}

}  // namespace
}  // namespace twa::xnet
