/*
 * Opens TCP connections under a deadline and moves bytes over them. Dial passes its arguments to
 * DialNoLog, which resolves the name and tries the addresses in turn through ConnectOne until one
 * connects or time runs out. The resulting Conn owns its socket; WriteAll and ReadFull loop until
 * the full count is moved, calling waitReady before each system call. A shared default dialer sits
 * behind a mutex and can be swapped at run time.
 */
#include "xnet/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "xnet/hostport.h"

namespace twa::xnet {

std::atomic<int64_t> rwTimeoutNs{0};

Conn::~Conn() { Close(); }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // Closing first keeps the old descriptor from leaking; the self-check above keeps a self-move
    // from closing a live socket.
    Close();
    fd_ = o.Release();
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a repeated Close harmless, such as an explicit call followed by the destructor.
  // Closing the number twice could hit a descriptor opened since.
  fd_ = -1;
}

namespace {

std::string ErrnoText(int e) {
  std::string s = strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// False means the deadline has passed. True means the caller should go ahead with its call, which
// without a deadline may block.
bool Conn::waitReady(short events) {
  if (!deadline_) return true;
  for (;;) {
    auto left = *deadline_ - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    // The cast truncates, so 0.4 ms left would become 0 and poll would spin; adding 1 makes it
    // wait 1 ms. When poll times out or is interrupted, the loop works out the remaining time
    // again.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    pollfd pfd{fd_, events, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // the call itself reports errors
  }
}

// The deadline covers the whole transfer, not each send. On an error part of the data may already
// have gone out, and the count is not reported.
Error Conn::WriteAll(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    if (!waitReady(POLLOUT)) return Error("write: i/o timeout");
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, whose
    // default action ends the process.
    ssize_t w = ::send(fd_, c, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("write: i/o timeout");
      return Error("write: " + ErrnoText(errno));
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error Conn::ReadFull(void* p, size_t n) {
  char* c = static_cast<char*>(p);
  size_t got = 0;
  while (got < n) {
    if (!waitReady(POLLIN)) return Error("read: i/o timeout");
    ssize_t r = ::recv(fd_, c + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("read: i/o timeout");
      return Error("read: " + ErrnoText(errno));
    }
    // A close before the first byte is told apart from one in the middle: of 4 bytes wanted, 0
    // received gives "EOF" and 2 give "unexpected EOF".
    if (r == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return {};
}

namespace {

// Connects one address before the deadline; the socket stays blocking after.
DialResult ConnectOne(Signal* cancel, const sockaddr* sa, socklen_t salen, int family,
                      std::chrono::steady_clock::time_point deadline, const std::string& addrText) {
  // Non-blocking, so that connect returns at once and the poll loop can enforce the deadline and
  // the cancel signal.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(Error("dial tcp " + addrText + ": socket: " + ErrnoText(errno)));
  // c owns the socket from here on, so each error return below closes it.
  Conn c(fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Whole seconds, rounded up, for both the idle time and the probe interval.
  int ka = static_cast<int>((kKeepAlive + std::chrono::seconds(1) - std::chrono::nanoseconds(1)) /
                            std::chrono::seconds(1));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &ka, sizeof ka);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &ka, sizeof ka);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, sa, salen) != 0) {
    // EINPROGRESS means the attempt is still under way; other errors are final for this address.
    if (errno != EINPROGRESS)
      return std::unexpected(Error("dial tcp " + addrText + ": connect: " + ErrnoText(errno)));
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::unexpected(Error("dial tcp " + addrText + ": i/o timeout"));
      if (cancel && cancel->Closed())
        return std::unexpected(Error("dial tcp " + addrText + ": operation was canceled"));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      // With a cancel signal, look at it every 50ms.
      int wait = static_cast<int>(cancel ? std::min<int64_t>(left, 50) : std::min<int64_t>(left, 1 << 30));
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, wait);
      if (r < 0 && errno != EINTR)
        return std::unexpected(Error("dial tcp " + addrText + ": poll: " + ErrnoText(errno)));
      if (r > 0) break;
    }
    // Poll also reports a failed attempt as ready, so SO_ERROR decides whether the connection was
    // made.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(Error("dial tcp " + addrText + ": connect: " + ErrnoText(err)));
  }
  // WriteAll and ReadFull report EAGAIN as a timeout, so without a deadline a socket left
  // non-blocking would fail whenever it was not ready.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return c;
}

DialResult DialNoLog(Signal* cancel, std::string_view network, std::string_view address,
                     Duration dialTimeout,
                     std::optional<std::chrono::steady_clock::time_point> ctxDeadline) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return std::unexpected(Error("dial " + std::string(network) + ": unknown network " + std::string(network)));
  }
  std::string host, port, err;
  if (!SplitHostPort(address, &host, &port, &err))
    return std::unexpected(Error("dial " + std::string(network) + ": " + err));
  // One deadline is shared by the lookup and all addresses. With a 10 s dialTimeout and a
  // ctxDeadline 3 s away, the whole dial gets 3 s.
  auto deadline = std::chrono::steady_clock::now() + dialTimeout;
  if (ctxDeadline && *ctxDeadline < deadline) deadline = *ctxDeadline;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "https" makes the lookup fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to the loopback address.
  int g = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) {
    std::string why = g == EAI_NONAME ? "no such host" : gai_strerror(g);
    return std::unexpected(Error("dial " + std::string(network) + ": lookup " + host + ": " + why));
  }
  DialResult last = std::unexpected(Error("dial " + std::string(network) + ": no suitable address found"));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = "";
    const void* a = ai->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    // The numeric address is needed only for the error texts.
    inet_ntop(ai->ai_family, a, buf, sizeof buf);
    // Each attempt replaces the previous result, so when all fail the caller sees the error of the
    // last address tried.
    last = ConnectOne(cancel, ai->ai_addr, ai->ai_addrlen, ai->ai_family, deadline, JoinHostPort(buf, port));
    if (last) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

DialResult Dial(Signal* cancel, std::string_view network, std::string_view address,
                Duration dialTimeout, Duration rwTimeout,
                std::optional<std::chrono::steady_clock::time_point> ctxDeadline) {
  DialResult r = DialNoLog(cancel, network, address, dialTimeout, ctxDeadline);
  if (!r)
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", cancel != nullptr, network, address,
                dialTimeout, rwTimeout, r.error());
  return r;
}

DialResult timeoutCapableDialer::Dial(std::string_view network, std::string_view address) {
  // Without a cancel signal ConnectOne need not wake every 50 ms and can wait out the remaining
  // time in one poll.
  return xnet::Dial(nullptr, network, address, dialTimeout_, Duration(rwTimeoutNs.load()));
}

namespace {
std::mutex directMu;
std::shared_ptr<Dialer>& DirectSlot() {
  // Built on first use, so it is ready even for callers that run during static initialisation.
  static std::shared_ptr<Dialer> d = std::make_shared<timeoutCapableDialer>();
  return d;
}
}  // namespace

std::shared_ptr<Dialer> DirectDialer() {
  std::lock_guard<std::mutex> l(directMu);
  // Returns a copy of the pointer, so a dialer in use stays alive when SetDirectDialer replaces
  // it.
  return DirectSlot();
}

void SetDirectDialer(std::shared_ptr<Dialer> d) {
  std::lock_guard<std::mutex> l(directMu);
  // This may drop the last reference to the old dialer while directMu is held, so a dialer's
  // destructor must not call back into these two functions.
  DirectSlot() = std::move(d);
}

}  // namespace twa::xnet
