/*
 * Keeps the agent's tasks running and settles how the process ends when it cannot go on. Run
 * restarts a faulting task until the moving average of its fault rate has been over the limit for
 * too long, while RunPlain logs a fault and does not restart. Both hand failed allocations to
 * OutOfMemory, which frees a block reserved earlier so that it can still report. FatalExit is the
 * shared way out for top-level faults and exhausted memory. The other helpers hold the process
 * lock and rewrite parts of paths.
 */
#include "supervise/supervise.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fault.h"
#include "base/ownfile.h"
#include "base/membudget.h"
#include "log/log.h"

namespace twa::supervise {

// Zero stands for "no sample yet", so the first sample is taken whole. The weights add up to 1: a
// value of 1 and a sample of 32 give 29/31 + 64/31 = 3.
void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * (2.0 / 31.0) + value_ * (29.0 / 31.0);
  }
}

void VariableEWMA::Add(double x) {
  // The first ten samples are only summed. The eleventh turns the sum into their mean and then
  // blends itself in, so the average starts from ten samples rather than from zero.
  if (count_ < 10) {
    ++count_;
    value_ += x;
  } else if (count_ == 10) {
    count_ = 11;
    value_ /= 10;
    value_ = value_ * (1 - decay_) + x * decay_;
  } else {
    value_ = (1 - decay_) * value_ + x * decay_;
  }
}

namespace {

using SysTime = std::chrono::system_clock::time_point;

void writeStderr(std::string_view s) {
  size_t off = 0;
  // write may take only part of the text, so the rest is offered again until it is gone or a write
  // fails.
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// 2024-01-31 23:59:07.123456789 +0100 CET
std::string timeText(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Times before 1970 leave a negative remainder: -500000000 ns splits into 0 s and -500000000,
  // which becomes -1 s and +500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09ld", frac);
    // 120000000 ns prints as .120000000 and is cut to .12; the stripping stops at a digit because
    // frac is not zero here.
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  n = strftime(buf, sizeof buf, " %z %Z", &tm);
  out.append(buf, n);
  return out;
}

std::mutex gRobustMu;
RunOptions* gRobust = nullptr;  // guarded by gRobustMu; never freed

RunOptions defaultRobustOptions() {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = std::chrono::seconds(5);
  o.PrintStack = true;
  o.Logger = [](const std::string& s) { log::Warnf("%s", s); };
  return o;
}

}  // namespace

int Run(const std::function<void()>& f, RunOptions o) {
  if (o.RateLimit == 0) o.RateLimit = 1;
  if (o.Timeout == Duration::zero()) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) o.Logger = [](const std::string& s) { writeStderr(s + "\n"); };
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };

  const double t = std::chrono::duration<double>(o.Timeout).count();
  std::unique_ptr<MovingAverage> avg;
  if (t != 30) {
    // A longer timeout smooths more: 5 s gives a decay of 2/6, so a new sample weighs one third,
    // while 1 s gives 1 and keeps only the latest rate.
    avg = std::make_unique<VariableEWMA>(2 / (1 + t));
  } else {
    avg = std::make_unique<SimpleEWMA>();
  }

  int faults = 0;
  SysTime last = o.Now();
  bool inLimit = true, withinTimeout = true;
  std::optional<SysTime> since;
  for (;;) {
    std::string what, stack;
    try {
      f();
      return faults;
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    } catch (...) {
      internal::CurrentFault(&what, &stack);
    }
    ++faults;
    SysTime now = o.Now();
    double elapsed = std::chrono::duration<double>(now - last).count();
    // A clock that stood still or went back gives no usable rate, so the earlier standing is kept.
    if (elapsed > 0) {
      avg->Add(1 / elapsed);
      if (avg->Value() > o.RateLimit) {
        // since marks the first fault over the limit and stays put until the average falls back.
        // With a 5 s timeout, a task first over the limit at 100 s and still over it at a fault at
        // 105 s is given up.
        if (inLimit) since = now;
        withinTimeout = now < *since + o.Timeout;
        inLimit = false;
      } else {
        inLimit = true;
      }
    }
    last = now;
    if (!inLimit && !withinTimeout) {
      // Not a fault anyone may catch: the agent cannot keep this task alive.
      std::string msg = Format("giving up after %d errors at %.2f/sec since %s", faults,
                               avg->Value(), timeText(*since));
      writeStderr("panic: " + msg + "\n\n" + stack);
      _exit(2);
    }
    if (o.PrintStack) o.Logger(Format("[robustly] %v\n%s", what, stack));
    if (o.RetryDelay > Duration::zero()) std::this_thread::sleep_for(o.RetryDelay);
  }
}

void SetRobustOptions(RunOptions options) {
  std::lock_guard<std::mutex> l(gRobustMu);
  if (!gRobust) gRobust = new RunOptions;
  *gRobust = std::move(options);
}

RunOptions RobustOptions() {
  std::lock_guard<std::mutex> l(gRobustMu);
  if (!gRobust) gRobust = new RunOptions(defaultRobustOptions());
  return *gRobust;
}

void GoRobust(std::function<void()> f) {
  // The options are copied here, so a later SetRobustOptions reaches only tasks started after it.
  RunOptions o = RobustOptions();
  std::thread([f = std::move(f), o = std::move(o)] { Run(f, o); }).detach();
}

bool RunPlain(std::string_view name, const std::function<void()>& f) {
  try {
    f();
    return true;
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  } catch (...) {
    std::string what, stack;
    internal::CurrentFault(&what, &stack);
    log::Warnf("[plain] %s ended by fault: %v\n%s", name, what, stack);
    return false;
  }
}

void GoPlain(std::string name, std::function<void()> f) {
  // The detached thread may outlive the caller, so it owns the name that RunPlain sees as a view.
  std::thread([name = std::move(name), f = std::move(f)] { RunPlain(name, f); }).detach();
}

void CatchPanic() {
  // Works only inside a catch block. CurrentFault rethrows, and a rethrow with no exception in
  // flight would call std::terminate.
  if (!std::current_exception()) return;
  log::internal::StartExitGuard(125);
  std::string what, stack;
  internal::CurrentFault(&what, &stack);
  internal::FatalExit(125, Sprintln("PANIC:", what, stack));
}

namespace {

// Address space given back when an allocation fails, for the last words.
constexpr size_t kReserveBytes = 8 << 20;
void* gReserve = nullptr;
int gAllocStatus = 1;
const char* gProgram = "";
std::atomic<bool> gOutOfMemory{false};

[[noreturn]] void onAllocationFailure() {
  static thread_local bool inHere = false;
  // inHere tells a repeated failure on this thread, such as one while the message is built, from a
  // failure on another thread. The repeated one drops to the fixed text below, which needs no
  // allocation.
  if (inHere || gOutOfMemory.exchange(true)) {
    if (!inHere) {
      // Another thread is ending the process; wait for it, allocating nothing.
      for (;;) pause();
    }
    writeStderr("out of memory: an allocation failed\n");
    _exit(gAllocStatus);
  }
  inHere = true;
  // Has to come before Format, which allocates and might otherwise fail again at once.
  std::free(gReserve);
  gReserve = nullptr;
  const budget::Stats st = budget::GetStats();
  std::string msg = Format(
      "out of memory: an allocation failed (%d bytes held for traffic, memory budget %d bytes)",
      st.inUse, st.limit);
  // Below the FATAL level FatalExit logs nothing, so the message goes straight to stderr.
  if (log::Level() < log::FATAL) writeStderr(std::string(gProgram) + ": " + msg + "\n");
  internal::FatalExit(gAllocStatus, msg);
}

}  // namespace

void OutOfMemory() { onAllocationFailure(); }

void ExitOnAllocationFailure(int status, std::string_view program) {
  gAllocStatus = status;
  static std::string name;
  name = program;
  gProgram = name.c_str();
  if (gReserve == nullptr) gReserve = std::malloc(kReserveBytes);
  // Installed last, so that the status, the name and the reserve are in place when operator new
  // first calls the handler.
  std::set_new_handler(onAllocationFailure);
}

int RunCatchingPanic(const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    CatchPanic();
  }
  return 125;  // not reached
}

namespace internal {

void CurrentFault(std::string* what, std::string* stack) {
  try {
    // Rethrows the exception being handled to find its type. A Fault brings its own stack; for
    // others the trace is taken here, after unwinding, and so shows where the exception was
    // caught.
    throw;
  } catch (const Fault& e) {
    *what = e.what();
    *stack = e.Stack();
  } catch (const std::exception& e) {
    *what = e.what();
    *stack = StackTrace(2);
  } catch (...) {
    *what = "unknown fault";
    *stack = StackTrace(2);
  }
}

void FatalExit(int status, std::string_view msg) {
  log::internal::StartExitGuard(status);
  if (log::Level() >= log::FATAL) {
    log::internal::OutputFatal(
        Format("[%s] pid[%d] %s", log::LevelName(log::FATAL), static_cast<int>(getpid()), msg));
  }
  log::internal::FlushStdio();
  _exit(status);
}

}  // namespace internal

bool IsSupervisorChild() {
  static const bool answer = [] {
    const char* v = std::getenv("__TW_SUPERVISOR");
    // A variable that is set but empty counts as unset. The answer is worked out once, so later
    // changes to the environment have no effect.
    bool a = v != nullptr && v[0] != '\0';
    log::Debugf("IsSupervisorChild %v", a);
    return a;
  }();
  return answer;
}

namespace {

std::mutex gLockMu;
int gLockFd = -1;  // the held lock file, open for the life of the process

}  // namespace

const Error& ErrLockHeld() {
  static const Error e("Cannot lock file");
  return e;
}

Error LockFile_NoBlock(int fd) {
  // flock covers the whole file, which is what the 4 GiB range lock meant.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return ErrLockHeld();
  return Error();
}

Error LockProcess(const std::string& directory, const std::string& name) {
  if (Error e = MakeDirAll(directory, 0750))
    log::Fatalf("error creating locking directory (%s): %s", directory, e);
  // Opened below a directory no other user can write, never through a link:
  // root must not create or lock a file someone else chose.
  auto dir = OpenOwnDir(directory);
  if (!dir) log::Fatalf("refusing locking directory (%s): %s", directory, dir.error());
  // flock needs no write access, so a read-only descriptor will do.
  auto f = OpenOwnFileAt(*dir, directory, name, O_RDONLY | O_CREAT, 0400);
  ::close(*dir);
  if (!f) return f.error();
  int fd = *f;
  // The lock belongs to the open file, not the process, so a second call here with the same name
  // fails as well.
  if (Error e = LockFile_NoBlock(fd)) {
    ::close(fd);
    return e;
  }
  std::lock_guard<std::mutex> l(gLockMu);
  // The descriptor must stay open, since closing it would release the lock.
  gLockFd = fd;
  return Error();
}

namespace {

// Go's path.Clean.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    // dotdot is the length of out that a ".." may not cut into: the leading slash, or any ".."
    // elements already kept.
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // For a/b/../c, out is a/b here; removing b and its separator leaves a, and c then makes
      // a/c.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator before the removed element too.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string ReplacePathPart(const std::string& path, std::string_view marker,
                            std::string_view replacement) {
  if (marker.empty()) return path;
  // Only the first occurrence is replaced, and it need not be a whole element: with marker M and
  // replacement x, a/preMpost becomes a/pre/x/post.
  size_t i = path.find(marker);
  if (i == std::string::npos) return path;
  std::string joined;
  for (std::string_view part :
       {std::string_view(path).substr(0, i), replacement,
        std::string_view(path).substr(i + marker.size())}) {
    // Skipping empty parts keeps a slash from being added at the front, which would make a
    // relative path rooted.
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // cleanPath would turn an empty result into ".", so it is returned as it is.
  if (joined.empty()) return "";
  return cleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& list,
                                              std::string_view marker,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(ReplacePathPart(p, marker, replacement));
  return out;
}

}  // namespace twa::supervise
