// Dialing: connected TCP sockets with a time-out, the Dialer interface that
// proxies implement, and the process-wide direct dialer.
//
// A Conn owns its socket and closes it when destroyed; Release() hands the
// descriptor over (to the HTTP layer). Dialers are immutable once built and
// may dial from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"

namespace twa::xnet {

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Close();

  // Writes every byte; an error names the failure like the socket layer does.
  Error WriteAll(const void* p, size_t n);
  // Reads exactly n bytes; "EOF" when the peer ends first with nothing read,
  // "unexpected EOF" when it ends part-way.
  Error ReadFull(void* p, size_t n);
  // A point in time after which WriteAll and ReadFull fail with
  // "write: i/o timeout" / "read: i/o timeout"; none (the default) waits.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

 private:
  // Waits until the socket is ready for events; false at the deadline.
  bool waitReady(short events);

  int fd_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

using DialResult = std::expected<Conn, Error>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual DialResult Dial(std::string_view network, std::string_view address) = 0;
};

// Fixed time settings of the transport and dialer.
inline constexpr Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr Duration kKeepAlive = kDialTimeout * 3 / 4;
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr Duration kDefaultClientTimeout = std::chrono::seconds(60);

// The shared read/write time-out setting (0 in this agent: no deadlines).
extern std::atomic<int64_t> rwTimeoutNs;

// Dials network ("tcp", "tcp4", "tcp6") / address ("host:port") with the
// time-out, name resolution included. `cancel`, when given, aborts the dial
// once it is closed; `ctxDeadline` (the caller's own deadline) ends it too,
// whichever comes first. A failure is logged at debug level.
DialResult Dial(Signal* cancel, std::string_view network, std::string_view address,
                Duration dialTimeout, Duration rwTimeout,
                std::optional<std::chrono::steady_clock::time_point> ctxDeadline = std::nullopt);

// The plain dialer of this layer: Dial with its time-out and the current
// read/write time-out, no cancel.
class timeoutCapableDialer : public Dialer {
 public:
  explicit timeoutCapableDialer(Duration dialTimeout = kDialTimeout) : dialTimeout_(dialTimeout) {}
  DialResult Dial(std::string_view network, std::string_view address) override;

 private:
  Duration dialTimeout_;
};

// The direct dialer every proxy reaches its proxy through. NetSetup installs
// one; before that a default timeoutCapableDialer serves.
std::shared_ptr<Dialer> DirectDialer();
void SetDirectDialer(std::shared_ptr<Dialer> d);

}  // namespace twa::xnet
