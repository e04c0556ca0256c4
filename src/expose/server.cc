/*
 * Serves a registry over HTTP through libmicrohttpd. Start parses the address, binds and listens
 * on a socket itself, then hands it to a daemon whose threads call Handle for requests. Handle
 * picks a format from the request headers, renders the registry, compresses the text if the client
 * takes gzip, and queues the answer through Reply. Impl ties these together: the daemon holds a
 * raw pointer to it, so it has to outlive the daemon.
 */
#include "expose/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace twa::expose {

std::expected<ListenAddress, std::string> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(twa::Format("invalid Prometheus listen address %q: %s", std::string(text),
                                  std::string(why)));
  };
  // Splitting at the last colon keeps the colons of a bracketed address in the host: "[::1]:9090"
  // gives "[::1]" and "9090". Without brackets, "::1:9090" leaves "::1", which the IPv4 branch
  // rejects.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("want ADDR:PORT or :PORT");
  ListenAddress a;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
      return bad("not a numeric IPv6 address");
  } else if (!host.empty()) {
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1)
      return bad("not a numeric IPv4 address (IPv6 goes in brackets)");
  }
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character that is no digit, so the end pointer has to be
  // compared too: "80x" parses as 80 but leaves the x. 70000 fits an unsigned and is caught by the
  // range test.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535)
    return bad("the port is not a number from 0 to 65535");
  a.host = std::string(host);
  a.port = static_cast<uint16_t>(p);
  return a;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream; any
  // result but Z_STREAM_END counts as failure. Empty output can only mean failure, since even
  // empty input yields a header and trailer.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  return out;
}

struct Server::Impl {
  std::shared_ptr<Registry> registry;
  MHD_Daemon* daemon = nullptr;
  int fd = -1;
  // Stopping the daemon comes first because it waits for the threads running Handle, which use the
  // registry; members are released only after this body. fd is non-negative only while the socket
  // still belongs to this object.
  ~Impl() {
    if (daemon) MHD_stop_daemon(daemon);
    if (fd >= 0) close(fd);
  }
};

namespace {

MHD_Result Reply(MHD_Connection* c, unsigned status, std::string_view body,
                 std::string_view type, bool gzip) {
  // The copy lets callers pass a local string that dies as soon as Handle returns.
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", std::string(type).c_str());
  if (gzip) MHD_add_response_header(r, "Content-Encoding", "gzip");
  MHD_add_response_header(r, "Vary", "Accept, Accept-Encoding");
  MHD_Result ok = MHD_queue_response(c, status, r);
  // Drops only this function's reference; a queued response is kept by the connection until it has
  // been sent.
  MHD_destroy_response(r);
  return ok;
}

bool AcceptsGzip(const char* enc) {
  if (!enc) return false;
  std::string_view e(enc);
  size_t p = e.find("gzip");
  if (p == std::string_view::npos) return false;
  // "gzip;q=0" refuses it.
  std::string_view rest = e.substr(p + 4);
  // Only the parameters up to the next comma belong to gzip. In "gzip, br;q=0" they are empty, so
  // the q=0 of br does not refuse gzip.
  size_t comma = rest.find(',');
  std::string_view params = rest.substr(0, comma);
  return params.find("q=0") == std::string_view::npos || params.find("q=0.") != std::string_view::npos;
}

MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state) {
  auto* impl = static_cast<Server::Impl*>(cls);
  // A request body is read to its end before the answer.
  if (*state == nullptr) {
    // Only the address matters, as a non-null mark that this request has been seen; nothing is
    // stored in it, so all requests can share it.
    static int marker;
    *state = &marker;
    if (*uploadSize != 0) return MHD_YES;
  }
  // Setting the size to zero reports the chunk as consumed; otherwise libmicrohttpd would offer
  // the same bytes again. The content is discarded.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  if (std::string_view(url) != "/metrics")
    return Reply(c, MHD_HTTP_NOT_FOUND, "not found: the metrics are at /metrics\n",
                 "text/plain; charset=utf-8", false);
  const std::string_view m(method);
  // HEAD takes the same path as GET, and libmicrohttpd leaves the body off when sending.
  if (m != "GET" && m != "HEAD")
    return Reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain; charset=utf-8", false);
  const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
  const Format f = FormatFor(accept ? accept : "");
  std::string body = impl->registry->Render(f);
  const bool gz = AcceptsGzip(
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
  // If compression fails, the plain text is sent instead, without the Content-Encoding header.
  if (gz) {
    std::string z = Gzip(body);
    if (!z.empty()) return Reply(c, MHD_HTTP_OK, z, ContentType(f), true);
  }
  return Reply(c, MHD_HTTP_OK, body, ContentType(f), false);
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::Start(
    std::string_view text, std::shared_ptr<Registry> registry) {
  auto addr = ParseListenAddress(text);
  if (!addr) return std::unexpected(addr.error());
  auto fail = [&](int err) {
    return std::unexpected(twa::Format("cannot serve Prometheus scrapes on %s: %s", std::string(text),
                                  std::string(std::strerror(err))));
  };
  auto impl = std::make_unique<Impl>();
  impl->registry = std::move(registry);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // The parser has removed any brackets, so a colon in the host is what marks IPv6. An empty host
  // tries IPv6 first, as one such socket can serve both families.
  if (addr->host.empty() || addr->host.find(':') != std::string::npos) family = AF_INET6;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && addr->host.empty()) {
    // No IPv6 on this machine: every IPv4 address.
    family = AF_INET;
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail(errno);
  // From here on Impl owns the socket, so the error returns below close it through the destructor.
  impl->fd = fd;
  const int one = 1, zero = 0;
  // Lets a restarted server bind again while old connections on the port linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(addr->port);
    if (addr->host.empty()) {
      a6->sin6_addr = in6addr_any;
      // With V6ONLY off, IPv4 clients reach this socket too, as mapped addresses. The system
      // default may be on, so it is set explicitly.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    } else {
      // The result needs no check: ParseListenAddress has already converted this same text.
      inet_pton(AF_INET6, addr->host.c_str(), &a6->sin6_addr);
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(addr->port);
    if (addr->host.empty()) {
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      inet_pton(AF_INET, addr->host.c_str(), &a4->sin_addr);
    }
    len = sizeof(sockaddr_in);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno);
  if (listen(fd, 64) != 0) return fail(errno);
  sockaddr_storage got{};
  socklen_t gotLen = sizeof got;
  // With port 0 the kernel picks the port at bind, so the real one is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen);
  const uint16_t port = ntohs(got.ss_family == AF_INET6
                                  ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  // Handle receives this raw Impl pointer as cls. It stays valid when the unique_ptr moves into
  // the Server below, since the object itself does not move. The port argument is 0 because the
  // listening socket is supplied.
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Handle, impl.get(), MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, 2u, MHD_OPTION_CONNECTION_LIMIT, 64u,
      MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  // errno may be unset here; EINVAL keeps the message from reporting success.
  if (!impl->daemon) return fail(errno ? errno : EINVAL);
  // The daemon closes the socket when it stops.
  impl->fd = -1;
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

}  // namespace twa::expose
