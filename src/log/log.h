// The process-wide logger. Lines go to standard error until UseLogfile
// switches them to a rotating file (logfile.h); fatal lines then go to both.
// Every call checks the level before it formats anything, so disabled calls
// on hot paths cost a load and a compare. Safe from any thread.
#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace twa::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// "DISABLED" .. "SOURCE"; a value outside 0..7 is a programming error (Fault).
std::string LevelName(int level);

namespace internal {
extern std::atomic<int> gLevel;  // written by SetLevel only
}
// The current level (never 7: SOURCE is DEBUG plus source positions).
// Inline: every call on a hot path pays just this load and a compare.
inline int Level() { return internal::gLevel.load(std::memory_order_relaxed); }
// Clamps to 0..7; 7 means DEBUG with the caller's file:line on every line.
void SetLevel(int n);

// Where lines go. Implementations serialise their own writes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};
// Replaces the destination (standard error at start); nullptr restores it.
void SetSink(Sink* sink);

struct Options;
// Switches output to a rotating log file; on error nothing changes.
Error UseLogfile(const std::string& path, const Options* opts = nullptr);

// A format text that remembers where it was written, for level SOURCE.
struct Fmt {
  std::string_view text;
  std::source_location loc;
  template <class S>
  Fmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

namespace internal {
// Decorates with the level marker (and pid at INFO or above), adds date and time.
void Output(int level, std::string_view msg, const std::source_location& loc);
// The base line writer: date and time (and file:line at SOURCE), then text as
// given, one write. For callers that decorate the line themselves.
void OutputBase(std::string_view text,
                const std::source_location& loc = std::source_location::current());
// OutputBase for a fatal line: written to standard error as well when the
// destination is not standard error.
void OutputFatal(std::string_view text,
                 const std::source_location& loc = std::source_location::current());
// Starts a thread that ends the process with status after 5 s, so a fatal
// call ends it even when writing its line blocks (a full disk, a standard
// error pipe nobody reads).
void StartExitGuard(int status);
// Flushes standard output and standard error, only these: another stream
// may be locked for good by a thread blocked reading it (the capture
// helper's pipe), and fflush(nullptr) would wait for that lock forever.
void FlushStdio();
// Flushes standard streams and ends the process at once (no exit handlers:
// other threads are still running). Fatal calls start the guard first.
[[noreturn]] void Exit(int status);
}  // namespace internal

inline bool Enabled(int level) { return Level() >= level; }

namespace internal {
// Out of line so that a disabled call inlines to a load and a compare.
template <class... A>
[[gnu::noinline]] void WritefSlow(int level, const Fmt& f, const A&... a) {
  Output(level, Format(f.text, a...), f.loc);
}
}  // namespace internal

template <class... A>
[[gnu::always_inline]] inline void Writef(int level, Fmt f, const A&... a) {
  if (Level() >= level && level > 0) [[unlikely]]
    internal::WritefSlow(level, f, a...);
}
template <class... A>
[[gnu::always_inline]] inline void Printf(Fmt f, const A&... a) {
  if (Level() >= INFO) [[unlikely]]
    internal::WritefSlow(INFO, f, a...);
}
template <class... A>
[[gnu::always_inline]] inline void Warnf(Fmt f, const A&... a) {
  if (Level() >= WARN) [[unlikely]]
    internal::WritefSlow(WARN, f, a...);
}
template <class... A>
[[gnu::always_inline]] inline void Debugf(Fmt f, const A&... a) {
  if (Level() >= DEBUG) [[unlikely]]
    internal::WritefSlow(DEBUG, f, a...);
}
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  internal::StartExitGuard(1);
  Writef(FATAL, f, a...);
  internal::Exit(1);
}

// The value-list calls. They are types so that a trailing default argument can
// capture the caller's position: write them like functions, log::Println(a, b).
#define TWA_LOG_LN_CALL(NAME, LEVEL, JOIN)                                                   \
  template <class... A>                                                                     \
  struct NAME {                                                                             \
    NAME(const A&... a, std::source_location l = std::source_location::current()) {         \
      if (Level() >= LEVEL) internal::Output(LEVEL, JOIN(a...), l);                         \
    }                                                                                       \
  };                                                                                        \
  template <class... A>                                                                     \
  NAME(const A&...) -> NAME<A...>;
TWA_LOG_LN_CALL(Println, INFO, Sprintln)
TWA_LOG_LN_CALL(Warn, WARN, Sprint)
TWA_LOG_LN_CALL(Warnln, WARN, Sprintln)
TWA_LOG_LN_CALL(Debugln, DEBUG, Sprintln)
#undef TWA_LOG_LN_CALL

template <class... A>
struct Writeln {
  Writeln(int level, const A&... a, std::source_location l = std::source_location::current()) {
    if (Level() >= level && level > 0) internal::Output(level, Sprintln(a...), l);
  }
};
template <class... A>
Writeln(int, const A&...) -> Writeln<A...>;

template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a, std::source_location l = std::source_location::current()) {
    internal::StartExitGuard(1);
    if (Level() >= FATAL) internal::Output(FATAL, Sprint(a...), l);
    internal::Exit(1);
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;
template <class... A>
struct Fatalln {
  [[noreturn]] Fatalln(const A&... a, std::source_location l = std::source_location::current()) {
    internal::StartExitGuard(1);
    if (Level() >= FATAL) internal::Output(FATAL, Sprintln(a...), l);
    internal::Exit(1);
  }
};
template <class... A>
Fatalln(const A&...) -> Fatalln<A...>;

// A stateless logger value handed to clients that take one.
struct Logger {
  template <class... A>
  void Printf(Fmt f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <class... A>
  void Warnf(Fmt f, const A&... a) const {
    log::Warnf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    log::Fatalln<A...>(a...);
  }
};

}  // namespace twa::log
