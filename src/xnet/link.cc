#include "xnet/link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/fault.h"
#include "checkin/checkin.h"
#include "log/log.h"
#include "supervise/supervise.h"
#include "telemetry/sample.h"

namespace twa::xnet {

// Several threads may end the same channel. The one that raises the counter from 0 closes it, and
// later calls do nothing more.
void multicloseChanType::close() {
  if (exiting_.fetch_add(1) == 0) ch_.Close();
}

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int e) {
  std::string s = strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

PipeError eofError() {
  PipeError e;
  e.msg = "EOF";
  e.eof = true;
  return e;
}

// A deadline already past when a wait begins sets no limit; one ahead
// limits every wait of that operation.
Deadline limitOf(Deadline d) {
  if (d && *d <= Clock::now()) return std::nullopt;
  return d;
}

}  // namespace

// The descriptor is closed here and not in Close(), so its number cannot be reused for another
// file while a thread still holding the PipeConn is inside recv, send or poll.
PipeConn::~PipeConn() { ::close(fd_); }

void PipeConn::Close() {
  // Shutting down both directions wakes a thread blocked in poll on this socket; its next recv or
  // send then ends the operation.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void PipeConn::SetDeadline(Deadline t) {
  std::lock_guard<std::mutex> l(mu_);
  readDeadline_ = t;
  writeDeadline_ = t;
}

void PipeConn::SetReadDeadline(Deadline t) {
  std::lock_guard<std::mutex> l(mu_);
  readDeadline_ = t;
}

void PipeConn::SetWriteDeadline(Deadline t) {
  std::lock_guard<std::mutex> l(mu_);
  writeDeadline_ = t;
}

// Returns nothing when the socket is ready, which includes a hang-up or error condition; the
// caller's next recv or send reports that. An interrupted poll goes round again with the remaining
// time recomputed, so signals do not stretch the limit.
std::optional<PipeError> PipeConn::wait(short events, Deadline limit) {
  for (;;) {
    int ms = -1;
    if (limit) {
      // Rounding up keeps a remainder of 0.3 ms at 1 ms instead of 0, which would time out early.
      // A limit that has passed is clamped to 0 and still gets one immediate poll.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
      ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return std::nullopt;
    if (r == 0) {
      PipeError e;
      e.msg = Format("Pipe IO timed out waiting for '%s'", addr_.path);
      e.timeout = true;
      return e;
    }
    if (errno != EINTR) return PipeError{Format("poll %s: %s", addr_.path, errnoText(errno))};
  }
}

// Returns as soon as some bytes arrive, not when the buffer is full. The deadline is sampled once
// at the start, so changing it does not affect a Read already under way.
IoResult PipeConn::Read(char* p, size_t n) {
  Deadline limit;
  {
    std::lock_guard<std::mutex> l(mu_);
    limit = limitOf(readDeadline_);
  }
  IoResult res;
  if (n == 0) return res;
  for (;;) {
    // The socket itself is in blocking mode, so MSG_DONTWAIT is what moves all waiting into
    // wait(), where the deadline applies.
    ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (r > 0) {
      res.n = static_cast<size_t>(r);
      return res;
    }
    // A reset by the other end ends the stream as a close does.
    if (r == 0 || closed_.load() || errno == ECONNRESET) {
      res.err = eofError();
      return res;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      res.err = PipeError{Format("read %s: %s", addr_.path, errnoText(errno))};
      return res;
    }
    if (auto e = wait(POLLIN, limit)) {
      res.err = std::move(e);
      return res;
    }
  }
}

// Keeps sending until all n bytes are accepted. On an error, res.n still tells how many bytes went
// out before it.
IoResult PipeConn::Write(const char* p, size_t n) {
  Deadline limit;
  {
    std::lock_guard<std::mutex> l(mu_);
    limit = limitOf(writeDeadline_);
  }
  IoResult res;
  while (res.n < n) {
    if (closed_.load()) {
      res.err = PipeError{Format("write %s: use of closed connection", addr_.path)};
      return res;
    }
    // MSG_NOSIGNAL makes a vanished peer show up as EPIPE instead of a SIGPIPE, whose default
    // action ends the process.
    ssize_t r = ::send(fd_, p + res.n, n - res.n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      res.n += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto e = wait(POLLOUT, limit)) {
        res.err = std::move(e);
        return res;
      }
      continue;
    }
    res.err = PipeError{Format("write %s: %s", addr_.path, errnoText(r < 0 ? errno : EPIPE))};
    return res;
  }
  return res;
}

std::expected<std::string, Error> resolve(std::string_view name) {
  static constexpr std::string_view kBlanks = " \t\n\v\f\r";
  size_t b = name.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return std::unexpected(Error("invalid socket name"));
  size_t e = name.find_last_not_of(kBlanks);
  std::string path(name.substr(b, e - b + 1));
  // The scrubbed text serves only as a validity test; the caller gets the trimmed path itself, so
  // " /run/x.sock\n" gives "/run/x.sock".
  std::string clean = telemetry::ScrubMetricNameComponent(path);
  if (clean.empty() || clean.find('?') != std::string::npos)
    return std::unexpected(Error("invalid socket name"));
  return path;
}

namespace {

enum class dialOutcome { kOk, kRetry, kFail };

// One connection attempt. A missing socket or one whose listener is busy
// (or gone) is worth another try.
dialOutcome dialOnce(const std::string& path, std::shared_ptr<PipeConn>* conn, PipeError* err) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The strict size limit leaves room for the terminating zero that a{} provides. A bad path
  // cannot improve with time, so it fails without a retry.
  if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos) {
    err->msg = Format("Invalid pipe address '%s'.", path);
    return dialOutcome::kFail;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  // Non-blocking, so that a full listen queue returns EAGAIN at once instead of holding connect
  // past the caller's time-out.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err->msg = Format("dial unix %s: socket: %s", path, errnoText(errno));
    return dialOutcome::kFail;
  }
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    err->msg = Format("dial unix %s: connect: %s", path, errnoText(e));
    return e == ENOENT || e == ECONNREFUSED || e == EAGAIN || e == EINPROGRESS ? dialOutcome::kRetry
                                                                               : dialOutcome::kFail;
  }
  // The link carries full query texts: talk only to a listener running as
  // root or as this agent's own user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int e = errno;
    ::close(fd);
    err->msg = Format("dial unix %s: peer credentials: %s", path, errnoText(e));
    return dialOutcome::kFail;
  }
  uid_t self = ::geteuid();
  if (cred.uid != 0 && cred.uid != self) {
    ::close(fd);
    err->msg = Format(
        "refusing the listener on %s: its process %d runs as uid %d, not as root "
        "or as uid %d",
        path, cred.pid, cred.uid, self);
    // Lets activeLoop log a refusal by its text, apart from the ordinary count of failed dials.
    err->refused = true;
    return dialOutcome::kFail;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  *conn = std::make_shared<PipeConn>(fd, path);
  return dialOutcome::kOk;
}

}  // namespace

// Retries until the time-out has passed, but gives up at once on a kFail. A zero or negative
// timeout makes no attempt at all. When time runs out, the caller gets the time-out error, not the
// reason of the last attempt.
std::expected<std::shared_ptr<PipeConn>, PipeError> DialTimeout(const std::string& path,
                                                                Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    std::shared_ptr<PipeConn> conn;
    PipeError err;
    switch (dialOnce(path, &conn, &err)) {
      case dialOutcome::kOk:
        return conn;
      case dialOutcome::kFail:
        return std::unexpected(std::move(err));
      case dialOutcome::kRetry:
        break;
    }
    auto left = deadline - Clock::now();
    Clock::duration pause = std::chrono::milliseconds(100);
    // Near the end the pause shrinks to leave room for one more attempt: with 60 ms left it sleeps
    // 59 ms.
    if (left <= pause)
      pause = std::max(left - std::chrono::milliseconds(1), Clock::duration::zero());
    std::this_thread::sleep_for(pause);
  }
  PipeError e;
  e.msg = Format("Timed out waiting for pipe '%s' to come available", path);
  e.timeout = true;
  return std::unexpected(std::move(e));
}

// --- ConnectAgents -------------------------------------------------------------

namespace {

struct linkState {
  std::string name;
  std::string checkinName;
  LinkTiming timing;
  std::shared_ptr<Signal> stop = std::make_shared<Signal>();
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  multicloseChanType exiting{"intActive"};

  std::mutex mu;
  std::condition_variable idle;
  std::vector<CommFunc> handlers;               // guarded by mu
  // Runs parallel to handlers: a handler thread marks its own index, and activeLoop resizes both
  // together.
  std::vector<bool> finished;                   // guarded by mu
  std::shared_ptr<PipeConn> conn;               // guarded by mu
  std::shared_ptr<multicloseChanType> restart;  // guarded by mu
  int running = 0;                              // guarded by mu
  bool watching = false;                        // guarded by mu

  // The body's own.
  uint64_t failures = 0;
  std::string lastRefusal;
  std::chrono::steady_clock::time_point connectedAt;
  Duration backoff{0};  // the pause before the next dial after a short connection

  void record(std::string_view status) {
    if (!checkinName.empty()) checkin::Update(checkinName, status, "");
  }

  // The caller must hold mu through l. The wait releases it, which lets handlers take the lock to
  // count themselves out.
  void waitIdle(std::unique_lock<std::mutex>& l) {
    idle.wait(l, [&] { return running == 0; });
  }
};

void runHandler(const std::shared_ptr<linkState>& s, size_t index, CommFunc f,
                std::shared_ptr<PipeConn> conn, std::shared_ptr<multicloseChanType> restart) {
  // If the handler does not return normally, code keeps this value and the whole link shuts down.
  CommFuncExitcode code = kCommShutdown;
  supervise::RunCatchingPanic([&] {
    code = f(*conn, *restart);
    return 0;
  });
  std::lock_guard<std::mutex> l(s->mu);
  // A finished handler leaves the connection open for the others. With another code the connection
  // closes, so that the remaining handlers stop blocking on it and the next round can begin; a
  // code other than kCommReconnect also ends the link.
  if (code == kCommFinished) {
    s->finished[index] = true;
  } else {
    conn->Close();
    restart->close();
    if (code != kCommReconnect) s->exiting.close();
  }
  if (--s->running == 0) s->idle.notify_all();
}

void watch(const std::shared_ptr<linkState>& s) {
  Select sel;
  sel.Recv(*s->stop).Recv(s->exiting.Ch());
  // Closing exiting before taking mu matters: activeLoop tests it under that lock, so it either
  // starts no new handlers or has already counted them in running.
  if (sel.Wait() == 0) s->exiting.close();
  std::unique_lock<std::mutex> l(s->mu);
  if (s->conn) s->conn->Close();
  if (s->restart) s->restart->close();
  s->waitIdle(l);
  s->done->Close();
}

void activeLoop(const std::shared_ptr<linkState>& s) {
  auto path = resolve(s->name);
  if (!path) log::Fatalln("error resolving address:", s->name, path.error());
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->restart) s->restart = std::make_shared<multicloseChanType>("restartActive");
    if (!s->watching) {
      s->watching = true;
      std::thread([s] { watch(s); }).detach();
    }
  }
  for (;;) {
    std::optional<PipeError> dialErr;
    Duration pauseFor{0};
    {
      std::unique_lock<std::mutex> l(s->mu);
      s->waitIdle(l);
      std::vector<CommFunc> keep;
      for (size_t i = 0; i < s->handlers.size(); ++i)
        if (!s->finished[i]) keep.push_back(std::move(s->handlers[i]));
      s->handlers = std::move(keep);
      s->finished.assign(s->handlers.size(), false);
      if (s->handlers.empty()) s->exiting.close();

      if (s->conn) {
        s->conn->Close();
        s->conn.reset();
        // Redialling at once after a garbled or dropped connection would
        // make a storm of connections and warnings.
        if (std::chrono::steady_clock::now() - s->connectedAt < s->timing.healthyAfter) {
          s->backoff = s->backoff == Duration::zero() ? s->timing.retryDelay
                                                      : std::min(s->backoff * 2, s->timing.maxBackoff);
          pauseFor = s->backoff;
        } else {
          s->backoff = Duration::zero();
        }
      }
      s->restart->close();
      if (!s->exiting.isClosed() && pauseFor == Duration::zero()) {
        auto c = DialTimeout(*path, s->timing.dialTimeout);
        if (c) {
          s->conn = std::move(*c);
        } else {
          dialErr = std::move(c.error());
        }
      }
    }
    if (s->exiting.isClosed()) break;

    if (pauseFor > Duration::zero()) {
      Select pause;
      pause.Recv(s->exiting.Ch()).Timeout(pauseFor);
      pause.Wait();
      continue;
    }
    if (dialErr) {
      s->record(checkin::kError);
      if (dialErr->refused && dialErr->msg != s->lastRefusal) log::Warnln(dialErr->msg);
      s->lastRefusal = dialErr->refused ? dialErr->msg : std::string();
      if (++s->failures % s->timing.warnEvery == 0)
        log::Warnln("error dialing connection:", *dialErr);
      // Stopping need not wait out the pause.
      Select pause;
      pause.Recv(s->exiting.Ch()).Timeout(s->timing.retryDelay);
      pause.Wait();
      continue;
    }
    s->failures = 0;
    s->lastRefusal.clear();
    s->connectedAt = std::chrono::steady_clock::now();
    s->record(checkin::kOK);

    std::lock_guard<std::mutex> l(s->mu);
    if (!s->conn || s->exiting.isClosed()) continue;
    s->restart = std::make_shared<multicloseChanType>("restartActive2");
    // Each handler counts itself out under the lock held here, so counting
    // it in after its thread exists is early enough.
    for (size_t i = 0; i < s->handlers.size(); ++i) {
      std::thread([s, i, f = s->handlers[i], conn = s->conn, restart = s->restart] {
        runHandler(s, i, f, conn, restart);
      }).detach();
      ++s->running;
    }
  }
}

void body(const std::shared_ptr<linkState>& s) {
  s->record(checkin::kStarted);
  struct onExit {
    linkState& s;
    // Runs on a return and on unwinding alike. Closing exiting releases the watcher, which then
    // closes done.
    ~onExit() {
      s.record(checkin::kExited);
      s.exiting.close();
    }
  } guard{*s};
  activeLoop(s);
}

}  // namespace

// Returns without waiting for a connection. The caller closes the link's stop to end it and waits
// on done. A given spawner must actually run the function it receives: the watcher that closes
// done is started from there.
AgentLink ConnectAgents(const std::string& name, const std::string& checkinName, bool active,
                        Spawner spawner, std::vector<CommFunc> handlers, LinkTiming timing) {
  if (!active) Panicf("ConnectAgents: the passive side of a link is not built");
  auto s = std::make_shared<linkState>();
  AgentLink link{s->stop, s->done};
  // Without handlers no thread starts and no status is recorded; done is closed at once, so a
  // waiting caller does not hang.
  if (handlers.empty()) {
    s->done->Close();
    return link;
  }
  s->name = name;
  s->checkinName = checkinName;
  s->timing = timing;
  // activeLoop takes a remainder by warnEvery, so zero would divide by zero; one means each
  // failure is logged.
  if (s->timing.warnEvery == 0) s->timing.warnEvery = 1;
  s->finished.assign(handlers.size(), false);
  s->handlers = std::move(handlers);
  auto run = [s] { body(s); };
  if (spawner) {
    spawner(run);
  } else {
    supervise::GoRobust(run);
  }
  return link;
}

}  // namespace twa::xnet
