// Local links between agents on one host. The sibling agent listens on a
// Unix-domain stream socket at the link name's path; ConnectAgents keeps a
// connection to it alive and runs a set of handlers on each connection.
//
// Threads. Per link: the link's body (a robust task), one watcher, and one
// thread per running handler. The link's lock guards the handler list, the
// current connection and the current restart signal; it is held for short
// bookkeeping and across at most one dial (100 ms), never across a handler's
// run. The handlers of one connection share it, each using it in one
// direction; Close() from any thread wakes a handler blocked on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"

namespace twa::xnet {

// A one-shot signal that may be fired any number of times: only the first
// close() fires Ch(). Safe from any thread.
class multicloseChanType {
 public:
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}
  void close();
  bool isClosed() const { return exiting_.load() != 0; }
  Signal& Ch() { return ch_; }
  const std::string Name;

 private:
  std::atomic<uint32_t> exiting_{0};
  Signal ch_;
};

// The address of a link: the socket's path.
struct PipeAddr {
  std::string path;
  std::string Network() const { return "pipe"; }
  const std::string& String() const { return path; }
};

// An error of the link layer.
struct PipeError {
  std::string msg;
  bool timeout = false;
  bool eof = false;      // the other end closed (or this end was closed): the end of the stream
  bool refused = false;  // the listener runs as a user this agent does not talk to

  bool Timeout() const { return timeout; }
  bool Temporary() const { return false; }
  const std::string& Error() const { return msg; }
  void FormatTo(std::string& out, const FmtSpec&) const { out += msg; }
};

struct IoResult {
  size_t n = 0;
  std::optional<PipeError> err;
};

// Deadlines are points on the monotonic clock; none means no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// One connection to the sibling agent. Read and Write may run at once on two
// threads; Close may come from any thread.
class PipeConn {
 public:
  PipeConn(int fd, std::string path) : fd_(fd), addr_{std::move(path)} {}
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Up to n bytes, waiting for at least one. A read deadline that is still
  // ahead when the wait begins limits it ("Pipe IO timed out waiting for
  // '<path>'"); one already past sets no limit. eof once the other end has
  // closed or Close was called.
  IoResult Read(char* p, size_t n);
  // All n bytes unless an error (or the write deadline, as for Read) comes first.
  IoResult Write(const char* p, size_t n);
  // Shuts the connection down; blocked and later reads end, writes fail.
  // The descriptor itself is released when the last owner lets go.
  void Close();
  PipeAddr RemoteAddr() const { return addr_; }
  // Each records the time only; always succeeds.
  void SetDeadline(Deadline t);
  void SetReadDeadline(Deadline t);
  void SetWriteDeadline(Deadline t);

 private:
  std::optional<PipeError> wait(short events, Deadline deadline);

  const int fd_;
  const PipeAddr addr_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Deadline readDeadline_;   // guarded by mu_
  Deadline writeDeadline_;  // guarded by mu_
};

// The socket path of a link name: the name with blanks trimmed. Fails with
// "invalid socket name" when the name, cleaned as a metric name component,
// is empty or has a '?'.
std::expected<std::string, Error> resolve(std::string_view name);

// Connects to the socket at path, trying again while it is missing or busy
// (every 100 ms) until timeout has passed ("Timed out waiting for pipe
// '<path>' to come available"). The listener must run as root or as this
// agent's own user: any other is refused (refused set), before anything is
// sent.
std::expected<std::shared_ptr<PipeConn>, PipeError> DialTimeout(const std::string& path,
                                                                Duration timeout);

// What a handler asks of the link when it returns.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommReconnect = 0;  // restart every handler on a new connection
inline constexpr CommFuncExitcode kCommFinished = 1;   // drop this handler, the others carry on
inline constexpr CommFuncExitcode kCommShutdown = 2;   // (or any other value) end the link

// A handler: runs on its own thread with the connection and the restart
// signal of the current cycle, and must return soon after that signal fires.
using CommFunc = std::function<CommFuncExitcode(PipeConn& conn, multicloseChanType& restart)>;
// Runs the link's body somewhere (absent: a robust task on a new thread).
using Spawner = std::function<void(std::function<void()> body)>;

struct AgentLink {
  std::shared_ptr<Signal> stop;  // close it to end the link
  std::shared_ptr<Signal> done;  // closed when the link has ended and every handler returned
};

// The fixed timings of a link; tests shorten them.
struct LinkTiming {
  Duration dialTimeout = std::chrono::milliseconds(100);
  Duration retryDelay = std::chrono::milliseconds(250);
  uint64_t warnEvery = 240;  // failures between two "error dialing connection:" warnings
  // A connection that ends sooner than healthyAfter (a peer that talks
  // garbage, or hangs up at once) is redialled only after a pause that starts
  // at retryDelay and doubles up to maxBackoff; a longer one resets it.
  Duration healthyAfter = std::chrono::seconds(5);
  Duration maxBackoff = std::chrono::seconds(8);
};

// Keeps the link to the agent listening at name alive, running handlers on
// every connection, until stop is closed, a handler returns 2 or every
// handler has finished. checkinName (may be empty) follows the link in the
// check-in registry: "Started", "Error" after each failed dial, "OK" after
// each successful one, the exit status at the end. A name that does not
// resolve is fatal ("error resolving address:"). Only the active (dialing)
// side exists: active = false is a programming error (Fault).
AgentLink ConnectAgents(const std::string& name, const std::string& checkinName, bool active,
                        Spawner spawner, std::vector<CommFunc> handlers,
                        LinkTiming timing = LinkTiming());

}  // namespace twa::xnet
