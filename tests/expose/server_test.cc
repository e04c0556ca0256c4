/*
 * Tests the listen-address parser and the metrics HTTP server, the latter over real loopback
 * connections. Each server test starts a Server with a new Registry, mostly on port 0, reads the
 * port the kernel chose back from Port(), and fetches pages with Get, a bare blocking client. Body
 * and Gunzip then cut an answer down to the text to be searched. The result of Start has to stay
 * in scope while the test talks to that server.
 */
#include "expose/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

namespace twa::expose {
namespace {

// One HTTP/1.0 request to 127.0.0.1:port; the whole answer.
std::string Get(uint16_t port, const std::string& path, const std::string& headers = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n" + headers + "\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[65536];
  // The end of an HTTP/1.0 answer is the server closing the connection, so a read of 0 ends the
  // loop and no Content-Length is parsed. A read error ends it too, keeping what came so far.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string Body(const std::string& resp) { return resp.substr(resp.find("\r\n\r\n") + 4); }

std::string Gunzip(const std::string& z) {
  z_stream s{};
  // 15 is zlib's largest window; adding 16 makes inflate accept a gzip wrapper only, so a body in
  // zlib format would not decode here.
  inflateInit2(&s, 15 + 16);
  // 4 MiB of room lets a single inflate call with Z_FINISH do the whole job; total_out then trims
  // the unused tail.
  std::string out(1 << 22, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST(ListenAddress, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9851", true, "127.0.0.1", 9851},
      {":9851", true, "", 9851},
      {"[::1]:9851", true, "::1", 9851},
      {"localhost:9851", false, "", 0},
      {"::1:9851", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:70000", false, "", 0},
      {"127.0.0.1:", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseListenAddress(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) {
      // A rejected address must appear in the error word for word.
      EXPECT_NE(a.error().find(c.text), std::string::npos) << a.error();
      continue;
    }
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(Server, ServesMetricsOnlyAtTheirPath) {
  auto reg = std::make_shared<Registry>(ExposeOptions{});
  auto srv = Server::Start("127.0.0.1:0", reg);
  ASSERT_TRUE(srv) << srv.error();
  const uint16_t port = (*srv)->Port();
  std::string r = Get(port, "/metrics");
  EXPECT_TRUE(r.starts_with("HTTP/1.0 200") || r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("text/plain; version=0.0.4"), std::string::npos);
  // Nothing was recorded in this registry, so the counter's TYPE line has to be present even
  // before the first command.
  EXPECT_NE(Body(r).find("# TYPE de_ravaz_uziva_commands_total counter"), std::string::npos);

  r = Get(port, "/metrics", "Accept: application/openmetrics-text; version=1.0.0\r\n");
  EXPECT_NE(r.find("application/openmetrics-text"), std::string::npos);
  EXPECT_TRUE(Body(r).ends_with("# EOF\n"));

  r = Get(port, "/metrics", "Accept-Encoding: gzip\r\n");
  EXPECT_NE(r.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_NE(Gunzip(Body(r)).find("# TYPE de_ravaz_uziva_commands_total counter"),
            std::string::npos);

  r = Get(port, "/");
  EXPECT_NE(r.find(" 404 "), std::string::npos) << r;
  // The path is matched whole: a longer path that merely begins with /metrics is not found either.
  r = Get(port, "/metrics/x");
  EXPECT_NE(r.find(" 404 "), std::string::npos) << r;
}

TEST(Server, APortAloneListensOnEveryAddress) {
  auto reg = std::make_shared<Registry>(ExposeOptions{});
  auto srv = Server::Start(":0", reg);
  ASSERT_TRUE(srv) << srv.error();
  EXPECT_NE(Get((*srv)->Port(), "/metrics").find(" 200 "), std::string::npos);
}

TEST(Server, AnAddressInUseIsAnErrorNamingIt) {
  auto reg = std::make_shared<Registry>(ExposeOptions{});
  auto first = Server::Start("127.0.0.1:0", reg);
  ASSERT_TRUE(first);
  const std::string addr = "127.0.0.1:" + std::to_string((*first)->Port());
  // The first server is still in scope and holds the port, so binding the same address again must
  // fail.
  auto second = Server::Start(addr, reg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "cannot serve Prometheus scrapes on " + addr + ": Address already in use");
  // An address of no local interface.
  auto foreign = Server::Start("192.0.2.1:0", reg);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("192.0.2.1:0"), std::string::npos);
}

}  // namespace
}  // namespace twa::expose
