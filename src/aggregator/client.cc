/*
 * Builds and implements the Client variants behind NewClient, which checks for the recording
 * address first and then goes by network name. The UDP client resolves its target and binds a
 * socket at creation, so bad addresses fail there. The Unix client stores its path and connects
 * inside Write, so an unreachable socket shows up as a write error. The recorder appends to one
 * process-wide string. Failures travel back as Error values, except an unsupported network name,
 * which panics.
 */
#include "aggregator/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/fault.h"

namespace twa::aggregator {

const Error kSocketTypeNotSupported("socket type not supported by OS");

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// "host:port" or "[v6]:port" into its parts.
bool splitHostPort(std::string_view addr, std::string* host, std::string* port) {
  // Splitting at the last colon turns "[::1]:8125" into "::1" and "8125". A bare "::1:8125" is
  // refused, because the remaining host "::1" still holds a colon without brackets and the split
  // would be ambiguous. ":8125" passes with an empty host.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return true;
}

std::string sockaddrString(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

class udpclient : public Client {
 public:
  udpclient(int fd, const sockaddr_storage& dst, socklen_t len) : conn_(fd), dst_(dst), len_(len) {}
  ~udpclient() override { Close(); }

  std::string Addr() const override { return sockaddrString(dst_); }
  Error Close() override {
    if (conn_ >= 0) {
      ::close(conn_);
      conn_ = -1;
    }
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view b) override {
    if (conn_ < 0) return {0, Error("write udp " + Addr() + ": use of closed network connection")};
    // The socket is bound but not connected, so the destination goes with each call. On Linux this
    // also means that a refusal sent back by a host without a listener does not fail a later send.
    ssize_t n = ::sendto(conn_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&dst_),
                         len_);
    if (n < 0) return {0, Error("write udp " + Addr() + ": " + errnoText(errno))};
    return {n, {}};
  }

 private:
  int conn_;
  sockaddr_storage dst_;
  socklen_t len_;
};

class unixclient : public Client {
 public:
  explicit unixclient(std::string path) : dst_(std::move(path)) {}
  ~unixclient() override { Close(); }

  std::string Addr() const override {
    std::lock_guard<std::mutex> l(mux_);
    return dst_ ? *dst_ : "<nil>";
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(mux_);
    dropLocked();
    dst_.reset();
    return {};
  }
  bool IsPacketOriented() const override { return false; }
  // Keeps dst_, so the next Write reconnects. Close clears dst_ as well, which makes later writes
  // fail for good.
  void Reset() override {
    std::lock_guard<std::mutex> l(mux_);
    dropLocked();
  }
  WriteResult Write(std::string_view b) override {
    std::lock_guard<std::mutex> l(mux_);
    // The connection is made even when b is empty, so an empty write tests whether the socket can
    // be reached without sending anything.
    if (conn_ < 0) {
      if (!dst_) return {0, Error("UnixClient.Write: closed")};
      if (!connectLocked()) return {0, Error("UnixClient.Write: cannot connect")};
    }
    size_t done = 0;
    int werr = 0;
    while (done < b.size()) {
      // A stream socket may take part of the buffer, so the loop continues from done. Without
      // MSG_NOSIGNAL, writing after the peer has closed would raise SIGPIPE, which ends the
      // process by default.
      ssize_t n = ::send(conn_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved now because the close in dropLocked can overwrite errno before the message is
        // built.
        werr = errno;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    // After an error part of a packet may already be in the stream, and appending the next packet
    // would garble it for the reader. Dropping the connection makes the next Write start on a new
    // one. If 4000 of 7735 bytes went out before the error, the result carries n=4000 together
    // with that error.
    if (werr != 0 || (done == 0 && !b.empty())) {
      dropLocked();
      Error e = werr != 0 ? Error("write unix " + *dst_ + ": " + errnoText(werr))
                          : Errorf("UnixClient.Write: Write returned with nr=%d for write len=%d",
                                   done, b.size());
      return {static_cast<int64_t>(done), e};
    }
    return {static_cast<int64_t>(done), {}};
  }

 private:
  // The caller holds mux_ and has checked that dst_ is set. On failure conn_ stays -1, so a later
  // Write tries again.
  bool connectLocked() {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Equality is refused too, since the zeroed structure must keep one byte as terminator. With
    // Linux's 108-byte sun_path, 107 bytes is the longest path accepted.
    if (dst_->size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, dst_->data(), dst_->size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return false;
    }
    conn_ = fd;
    return true;
  }
  void dropLocked() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  mutable std::mutex mux_;
  std::optional<std::string> dst_;  // guarded by mux_; none once closed
  int conn_ = -1;                   // guarded by mux_
};

class dummyClient : public Client {
 public:
  dummyClient() { DummyRecord().clear(); }
  std::string Addr() const override { return "dummy"; }
  Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view b) override {
    auto& r = DummyRecord();
    r += b;
    // The added line feed is left out of the returned count, so callers that compare it with the
    // size they passed see a complete write.
    if (!b.empty() && b.back() != '\n') r += '\n';
    return {static_cast<int64_t>(b.size()), {}};
  }
};

}  // namespace

std::string& DummyRecord() {
  // The string is not destroyed at exit, so references to it stay valid while other static objects
  // are torn down.
  static std::string* r = new std::string;
  return *r;
}

std::expected<std::unique_ptr<Client>, Error> UDPClient(std::string_view network,
                                                        std::string_view addr) {
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  std::string host, port;
  if (!splitHostPort(addr, &host, &port)) {
    return std::unexpected(Errorf("address %s: missing port in address", addr));
  }
  // The resolver would take a number above 65535 modulo 2^16.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return std::unexpected(Errorf("address %s: invalid port", addr));
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to the loopback address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return std::unexpected(Errorf("lookup %s: %s", addr, ::gai_strerror(rc)));
  }
  // Prefer IPv4 among the answers, as the usual resolver does for "udp".
  const addrinfo* pick = res;
  // If no IPv4 answer exists, as with "udp6", pick stays on the first answer.
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // Copied out before freeaddrinfo releases the list that pick points into.
  sockaddr_storage dst{};
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  socklen_t len = pick->ai_addrlen;
  int fam = pick->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error("socket: " + errnoText(errno)));
  // Zeroed address and port mean all interfaces and a port chosen by the kernel.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(fam);
  socklen_t llen = fam == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(Error("listen udp :0: " + errnoText(e)));
  }
  return std::make_unique<udpclient>(fd, dst, len);
}

std::unique_ptr<Client> UnixClient(std::string path) {
  return std::make_unique<unixclient>(std::move(path));
}

std::expected<std::unique_ptr<Client>, Error> NewClient(std::string_view network,
                                                        std::string_view addr) {
  if (addr == kDummyAddr) return std::make_unique<dummyClient>();
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, addr);
  if (network == "auto") {
    return NewClient(!addr.empty() && addr.front() == '/' ? "unix" : "udp", addr);
  }
  if (network == "unix") return UnixClient(std::string(addr));
  Panicf("unsupported network type: %s", network);
}

}  // namespace twa::aggregator
