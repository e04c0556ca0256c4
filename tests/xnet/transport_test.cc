#include "xnet/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "testpeers.h"
#include "testutil/log_capture.h"
#include "xnet/proxy.h"

namespace twa::xnet {
namespace {

using namespace testpeers;
using nlohmann::json;

using CaptureSink = testutil::LogCapture;

class EnvVars {
 public:
  EnvVars() {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY",
                          "http_proxy", "HTTPS_PROXY", "https_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~EnvVars() {
    for (auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One fake API over HTTPS with a throw-away CA, shared by the tests here.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certs_ = new Certs();
    ASSERT_TRUE(certs_->Make(dir_->Path()));
    api_ = new FakeApi();
    // Both loopback addresses: "localhost" may resolve to either first.
    ASSERT_TRUE(api_->Start(dir_->Path(), certs_, "127.0.0.1,::1"));
  }
  static void TearDownTestSuite() {
    delete api_;
    delete certs_;
    delete dir_;
  }
  void TearDown() override {
    internal::SetTimeouts({});
    ASSERT_FALSE(NetSetup("", false, false));
  }

  static std::string Url(const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(api_->Port()) + "/v2/ping";
  }
  static std::expected<HttpResponse, Error> Get(const std::string& url, Duration timeout = std::chrono::seconds(10)) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return RoundTrip(r);
  }

  EnvVars env_;
  static TempDir* dir_;
  static Certs* certs_;
  static FakeApi* api_;
};
TempDir* TransportTest::dir_;
Certs* TransportTest::certs_;
FakeApi* TransportTest::api_;

TEST_F(TransportTest, TrustStoreChoices) {
  struct Case {
    bool trustTestCA;  // through the system's SSL_CERT_FILE override
    bool overrideOsCerts;
    bool skipCerts;
    bool ok;
  } cases[] = {
      {false, false, false, false}, {true, false, false, true}, {false, false, true, true},
      {true, true, false, false},   {true, true, true, true},   {false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("trust=%t override=%t skip=%t", c.trustTestCA, c.overrideOsCerts, c.skipCerts));
    if (c.trustTestCA) {
      setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    ASSERT_FALSE(NetSetup("", c.overrideOsCerts, c.skipCerts));
    auto r = Get(Url());
    EXPECT_EQ(r.has_value(), c.ok) << (r ? r->status : r.error().Message());
    if (r) {
      EXPECT_EQ(r->statusCode, 200);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("Get \"" + Url() + "\": ")) << r.error().Message();
    }
  }
}

TEST_F(TransportTest, EmbeddedBundleParses) {
  EXPECT_GT(loadCaRootCerts(), 100);
  EXPECT_NE(EmbeddedCABundle().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

TEST_F(TransportTest, ProxyUriErrors) {
  auto e = NetSetup("ftp://x:1", false, false);
  EXPECT_EQ(e.Message(), "unknown scheme ftp");
  e = NetSetup("socks5://u:hunter2@host:1x", false, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().find("hunter2"), std::string::npos) << e.Message();
  e = NetSetup("socks5://u:hunter2@host:0", false, false);
  EXPECT_EQ(e.Message(), "proxy: invalid port in host:0");
  e = NetSetup("http://u:hunter2@[::1", false, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().find("hunter2"), std::string::npos) << e.Message();
}

TEST_F(TransportTest, HttpProxyBypassesLinkLocal) {
  ASSERT_FALSE(NetSetup("http://127.0.0.1:3128", false, false));
  EXPECT_EQ(ProxyForURL(*ParseURL("http://169.254.169.254/latest/api/token")), "");
  EXPECT_EQ(ProxyForURL(*ParseURL("https://api.example/v2")), "http://127.0.0.1:3128");
  EXPECT_EQ(ProxyForURL(*ParseURL("https://127.0.0.1/v2")), "http://127.0.0.1:3128");
}

TEST_F(TransportTest, AutoHttpProxyRule) {
  setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  setenv("http_proxy", "proxy80:80", 1);
  setenv("NO_PROXY", "internal.lan,.corp,10.0.0.0/8,192.168.1.1,host.port:8443", 1);
  ASSERT_FALSE(NetSetup("auto", false, false));
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://api.example/x", "http://proxy:3128"},
      {"http://api.example/x", "http://proxy80:80"},
      {"https://internal.lan/x", ""},
      {"https://a.internal.lan/x", ""},
      {"https://db.corp/x", ""},
      {"https://corp/x", "http://proxy:3128"},
      {"https://x.internal.lan/x", ""},
      {"https://10.2.3.4/x", ""},
      {"https://192.168.1.1/x", ""},
      {"https://192.168.1.2/x", "http://proxy:3128"},
      {"https://host.port:8443/x", ""},
      {"https://host.port/x", "http://proxy:3128"},
      {"https://localhost/x", ""},
      {"https://127.0.0.1/x", ""},
      {"https://vm/x", "http://proxy:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ProxyForURL(*ParseURL(c.url)), c.want);
  }
}

struct Tinyproxy {
  int port = 0;
  std::string log;
  Process proc;
  bool Start(const std::string& dir, const std::string& extraConf = "") {
    port = FreePort();
    log = dir + "/tinyproxy.log";
    WriteFile(dir + "/tinyproxy.conf", "Port " + std::to_string(port) +
                                           "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log +
                                           "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n" + extraConf);
    proc.Start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
    return WaitForPort(port);
  }
  int Connects() const {
    std::string t = ReadFile(log);
    int n = 0;
    for (size_t p = 0; (p = t.find("CONNECT", p)) != std::string::npos; ++p) ++n;
    return n;
  }
};

TEST_F(TransportTest, ThroughTinyproxy) {
  TempDir d;
  Tinyproxy tp;
  ASSERT_TRUE(tp.Start(d.Path()));
  setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
  ASSERT_FALSE(NetSetup("http://127.0.0.1:" + std::to_string(tp.port), false, false));
  auto r = Get(Url());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_GE(tp.Connects(), 1) << ReadFile(tp.log);
}

// "auto" with HTTPS_PROXY sends a request through the proxy, and NO_PROXY takes
// the host around it. Loopback hosts always go around, so this runs in a network
// namespace of its own where the API listens on a documentation address.
TEST_F(TransportTest, AutoThroughTinyproxy) {
  auto body = []() -> std::string {
    if (unshare(CLONE_NEWNET) != 0) return "unshare: " + std::string(strerror(errno));
    if (system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo") != 0) return "ip failed";
    TempDir d;
    FakeApi api;
    if (!api.Start(d.Path(), certs_, "192.0.2.1")) return "fake API did not start";
    Tinyproxy tp;
    if (!tp.Start(d.Path())) return "tinyproxy did not start";
    std::string url = "https://192.0.2.1:" + std::to_string(api.Port()) + "/v2/ping";
    setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(tp.port)).c_str(), 1);
    if (NetSetup("auto", false, false)) return "NetSetup failed";
    auto r = Get(url);
    if (!r) return "through the proxy: " + r.error().Message();
    int via = tp.Connects();
    if (via < 1) return "no CONNECT seen: " + ReadFile(tp.log);
    setenv("NO_PROXY", "192.0.2.1", 1);
    r = Get(url);
    if (!r) return "around the proxy: " + r.error().Message();
    if (tp.Connects() != via) return "NO_PROXY host went through the proxy";
    return "";
  };
  EXPECT_EXIT(
      {
        std::string err = body();
        fprintf(stderr, "%s\n", err.c_str());
        _exit(err.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TransportTest, AutoSocksIgnoresHttpVariables) {
  int port = FreePort();
  Process ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "pass"});
  ASSERT_TRUE(WaitForPort(port));
  setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(FreePort())).c_str(), 1);
  setenv("ALL_PROXY", ("socks5://user:pass@127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ASSERT_FALSE(NetSetup("auto", false, false));
  auto r = Get(Url());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->statusCode, 200);
  // A dead SOCKS proxy with a bypass for the API host still reaches it.
  setenv("ALL_PROXY", ("socks5://127.0.0.1:" + std::to_string(FreePort())).c_str(), 1);
  setenv("NO_PROXY", "127.0.0.0/8", 1);
  ASSERT_FALSE(NetSetup("auto", false, false));
  r = Get(Url());
  ASSERT_TRUE(r) << r.error().Message();
  unsetenv("NO_PROXY");
  ASSERT_FALSE(NetSetup("auto", false, false));
  r = Get(Url());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos) << r.error().Message();
}

TEST_F(TransportTest, ExplicitSocksProxy) {
  int port = FreePort();
  Process ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "pass"});
  ASSERT_TRUE(WaitForPort(port));
  ASSERT_FALSE(NetSetup("socks5://user:pass@127.0.0.1:" + std::to_string(port), false, true));
  auto r = Get(Url("localhost"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(NetSetup("socks://user:bad@127.0.0.1:" + std::to_string(port), false, true));
  r = Get(Url());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("rejected username/password"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find(":bad@"), std::string::npos);
}

TEST_F(TransportTest, TimeoutCancelsAndLogs) {
  api_->SetRoutes(R"({"/v2/slow": {"delay": 2}})");
  ASSERT_FALSE(NetSetup("", false, true));
  CaptureSink sink;
  auto r = Get("https://127.0.0.1:" + std::to_string(api_->Port()) + "/v2/slow?x=1", std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Client.Timeout exceeded"), std::string::npos) << r.error().Message();
  EXPECT_NE(sink.Text().find("Cancelling request with uri \"/v2/slow?x=1\""), std::string::npos) << sink.Text();
  EXPECT_NE(sink.Text().find("Request with uri \"/v2/slow?x=1\" successfully cancelled after "), std::string::npos);
  EXPECT_EQ(sink.Text().find("cancelled after -"), std::string::npos) << sink.Text();
  api_->SetRoutes("{}");
}

TEST_F(TransportTest, DialFailureDebugLine) {
  ASSERT_FALSE(NetSetup("", false, true));
  CaptureSink sink;
  int old = log::Level();
  log::SetLevel(log::DEBUG);
  int port = FreePort();
  auto r = Get("https://127.0.0.1:" + std::to_string(port) + "/");
  log::SetLevel(old);
  ASSERT_FALSE(r);
  EXPECT_NE(sink.Text().find(Format("Dial(true, tcp, 127.0.0.1:%d, 30s, 0s) failed: dial tcp 127.0.0.1:%d: connect: connection refused", port, port)),
            std::string::npos)
      << sink.Text();
}

// A listener on 127.0.0.1 whose connections run `serve` on threads of
// their own; everything is shut down and joined on destruction.
class TestServer {
 public:
  explicit TestServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ListenLoopback(&port_);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~TestServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accepter_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) close(c);
  }
  int Port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Copies bytes both ways until either side ends.
void Pump(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (bool open = true; open && poll(p, 2, -1) > 0;) {
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      open = n > 0 && write(p[1 - i].fd, buf, n) == n;
    }
  }
}

int ConnectLoopback(int port) {
  int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(u);
    return -1;
  }
  return u;
}

// Forwards each connection to 127.0.0.1:upstream after `delay`: a proxy (or
// any peer) that is slow to answer.
void Relay(int c, int upstream, Duration delay) {
  std::this_thread::sleep_for(delay);
  int u = ConnectLoopback(upstream);
  if (u >= 0) {
    Pump(c, u);
    close(u);
  }
  shutdown(c, SHUT_RDWR);
}

// An HTTP proxy for CONNECT to loopback ports that wants Basic credentials
// (tinyproxy refuses passwords with "/" or "?" in its configuration).
void AuthTunnel(int c, const std::string& wantCredentials, Chan<std::string>* seen) {
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1) head += ch;
  seen->TrySend(head);
  std::string want = "Proxy-Authorization: Basic " + wantCredentials + "\r\n";
  size_t colon = head.find(':');
  size_t sp = head.find(' ', colon);
  int port = colon == std::string::npos ? 0 : atoi(head.substr(colon + 1, sp - colon - 1).c_str());
  int u = head.starts_with("CONNECT ") && head.find(want) != std::string::npos ? ConnectLoopback(port) : -1;
  if (u < 0) {
    std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    (void)!write(c, no.data(), no.size());
    shutdown(c, SHUT_RDWR);
    return;
  }
  std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!write(c, ok.data(), ok.size());
  Pump(c, u);
  close(u);
  shutdown(c, SHUT_RDWR);
}

std::string ElapsedText(std::chrono::steady_clock::time_point since) {
  return Format("%v", Duration(std::chrono::steady_clock::now() - since));
}

// A proxy password with "/" and "?" typed as is: it authenticates with the
// proxy, and no error or log line shows it.
TEST_F(TransportTest, ProxyPasswordTypedUnescaped) {
  Chan<std::string> seen(8);
  // base64("user:se/cr?et")
  TestServer proxy([&](int c) { AuthTunnel(c, "dXNlcjpzZS9jcj9ldA==", &seen); });
  setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
  ASSERT_FALSE(NetSetup("http://user:se/cr?et@127.0.0.1:" + std::to_string(proxy.Port()), false, false));
  auto r = Get(Url());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->statusCode, 200);
  std::optional<std::string> head;
  ASSERT_EQ(seen.TryRecv(&head), Chan<std::string>::TryResult::kItem);
  EXPECT_TRUE(head->starts_with("CONNECT 127.0.0.1:" + std::to_string(api_->Port()) + " ")) << *head;

  CaptureSink sink(log::DEBUG);
  ASSERT_FALSE(NetSetup("http://user:wrong/pw@127.0.0.1:" + std::to_string(proxy.Port()), false, false));
  r = Get(Url());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("407"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("wrong"), std::string::npos) << r.error().Message();
  // "auto": the same password in HTTPS_PROXY, a dead proxy and a name that
  // goes through it.
  setenv("HTTPS_PROXY", ("http://user:se/cr?et@127.0.0.1:" + std::to_string(FreePort())).c_str(), 1);
  ASSERT_FALSE(NetSetup("auto", false, false));
  r = Get("https://api.example.invalid/v2/ping");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos) << r.error().Message();
  for (const std::string& text : {r.error().Message(), sink.Text()}) {
    EXPECT_EQ(text.find("cr?et"), std::string::npos) << text;
    EXPECT_EQ(text.find("se/"), std::string::npos) << text;
  }
  // Set-up errors hide it too.
  auto e = NetSetup("http://user:se/cr?et@127.0.0.1:x", false, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().find("cr?et"), std::string::npos) << e.Message();
  e = NetSetup("socks5://user:se/cr?et@127.0.0.1:0", false, false);
  EXPECT_EQ(e.Message(), "proxy: invalid port in 127.0.0.1:0");
}

// Before NetSetup the transport follows HTTPS_PROXY like the platform's
// default one (the parameter store is read then). A fresh process, so that
// no NetSetup has run yet.
TEST(TransportBeforeSetupDeathTest, HttpsProxyFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EnvVars env;
        Chan<std::string> connects(4);
        TestServer proxy([&](int c) {
          char buf[512];
          ssize_t n = read(c, buf, sizeof buf);
          if (n > 0) connects.TrySend(std::string(buf, n));
          (void)!write(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 47);
        });
        setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
        HttpRequest req;
        req.url = "https://api.example.invalid/v2/hosts";
        req.timeout = std::chrono::seconds(10);
        auto r = RoundTrip(req);
        bool timedOut = false;
        auto got = connects.RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), &timedOut);
        fprintf(stderr, "proxy saw: %s\n", got ? got->substr(0, got->find('\r')).c_str() : "nothing");
        fflush(nullptr);
        _exit(!r && got ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "proxy saw: CONNECT api.example.invalid:443 HTTP/1.1");
}

// The dial limit covers a SOCKS handshake; the shorter limit after it (proxy
// tunnel and TLS) does not.
TEST_F(TransportTest, SlowSocksHandshakeIsPartOfTheDial) {
  int msPort = FreePort();
  Process ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(msPort)});
  ASSERT_TRUE(WaitForPort(msPort));
  TestServer slow([&](int c) { Relay(c, msPort, std::chrono::milliseconds(2500)); });
  internal::SetTimeouts({.dial = std::chrono::seconds(20), .tlsHandshake = std::chrono::seconds(1)});
  setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
  ASSERT_FALSE(NetSetup("socks5://127.0.0.1:" + std::to_string(slow.Port()), false, false));
  auto r = Get(Url(), std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->statusCode, 200);
}

// The response-header limit runs from the request sent: a slow dial does
// not eat into it.
TEST_F(TransportTest, ResponseHeaderLimitStartsWhenTheRequestIsSent) {
  api_->SetRoutes(R"({"/v2/slowish": {"delay": 1}})");
  int msPort = FreePort();
  Process ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(msPort)});
  ASSERT_TRUE(WaitForPort(msPort));
  TestServer slow([&](int c) { Relay(c, msPort, std::chrono::milliseconds(2500)); });
  internal::SetTimeouts({.responseHeader = std::chrono::milliseconds(3000)});
  ASSERT_FALSE(NetSetup("socks5://127.0.0.1:" + std::to_string(slow.Port()), false, true));
  auto r = Get("https://127.0.0.1:" + std::to_string(api_->Port()) + "/v2/slowish", std::chrono::seconds(20));
  api_->SetRoutes("{}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->statusCode, 200);
}

// Through an HTTP proxy the proxy's answer to CONNECT is not the response:
// the limit still fires.
TEST_F(TransportTest, ResponseHeaderLimitThroughAnHttpProxy) {
  api_->SetRoutes(R"({"/v2/slow": {"delay": 6}})");
  TempDir d;
  Tinyproxy tp;
  ASSERT_TRUE(tp.Start(d.Path()));
  internal::SetTimeouts({.responseHeader = std::chrono::seconds(1)});
  ASSERT_FALSE(NetSetup("http://127.0.0.1:" + std::to_string(tp.port), false, true));
  auto start = std::chrono::steady_clock::now();
  auto r = Get("https://127.0.0.1:" + std::to_string(api_->Port()) + "/v2/slow", std::chrono::seconds(30));
  api_->SetRoutes("{}");
  ASSERT_FALSE(r) << "answered after " << ElapsedText(start);
  EXPECT_NE(r.error().Message().find("net/http: timeout awaiting response headers"), std::string::npos)
      << r.error().Message();
  EXPECT_GE(tp.Connects(), 1) << ReadFile(tp.log);
}

// A peer that accepts and never answers the TLS handshake: the handshake
// limit ends the request, which is no cancellation by the client's limit.
TEST_F(TransportTest, StalledTlsHandshakeIsNotACancellation) {
  TestServer silent([](int c) {
    char buf[4096];
    while (read(c, buf, sizeof buf) > 0) {
    }
  });
  internal::SetTimeouts({.tlsHandshake = std::chrono::seconds(1)});
  ASSERT_FALSE(NetSetup("", false, true));
  CaptureSink sink;
  auto r = Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/v2/x", std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("net/http: TLS handshake timeout"), std::string::npos) << r.error().Message();
  EXPECT_EQ(sink.Text().find("Cancelling request"), std::string::npos) << sink.Text();
  EXPECT_EQ(sink.Text().find("cancelled after -"), std::string::npos) << sink.Text();
}

}  // namespace
}  // namespace twa::xnet
