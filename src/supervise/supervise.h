// Keeping the agent alive or ending it on purpose: the robust task runner,
// the top-level fault catcher, the status-carrying fatal calls, the
// supervisor test, the single-instance lock and a path helper. Signals live
// in supervise/signals.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"

namespace twa::supervise {

// Smoothed fault rate.
class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

// Fixed decay 2/31 (a 30-sample average); reacts from the first sample.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Reports 0 until it has seen more than 10 samples, then decays by `decay`.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  double Value() const override { return count_ > 10 ? value_ : 0; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

struct RunOptions {
  double RateLimit = 0;       // faults per second tolerated; 0 means 1
  Duration Timeout{0};        // how long the rate may stay above the limit; 0 means 1 s
  Duration RetryDelay{0};     // pause after each fault
  bool PrintStack = false;    // pass "[robustly] <fault>\n<stack>" to Logger
  // Receives the fault lines; absent = a plain line on standard error.
  std::function<void(const std::string&)> Logger;
  // Wall clock used for the fault rate; absent = the system clock. Tests
  // inject one so the give-up rule runs without waiting.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// Runs f on the calling thread, again after every fault (exception escaping
// f), until f returns; returns the number of faults. Gives up when the fault
// rate stays above RateLimit for longer than Timeout: then it writes
// "panic: giving up after ..." and the failing task's stack to standard error
// and ends the process with status 2.
int Run(const std::function<void()>& f, RunOptions options);

// The agent's runner options (robust-rate, robust-timeout, stack printing to
// the warning log). Set once at start-up, before any robust task starts.
void SetRobustOptions(RunOptions options);
RunOptions RobustOptions();

// Starts a detached thread running Run(f, RobustOptions()).
void GoRobust(std::function<void()> f);

// Runs f as a plain (not robust) task on the calling thread: a fault ends
// the task and is logged at warning level as
// "[plain] <name> ended by fault: <fault>\n<stack>" instead of ending the
// process. Returns false when f ended by a fault.
bool RunPlain(std::string_view name, const std::function<void()>& f);
// Starts a detached thread running RunPlain(name, f).
void GoPlain(std::string name, std::function<void()> f);

// The top-level fault catcher. Call it from a catch (...) block of the entry
// point (or anywhere while an exception is being handled): it writes the
// FATAL line "PANIC: <fault> <stack>" and ends the process with status 125.
// With no exception being handled it does nothing.
void CatchPanic();
// From now on an allocation that fails (operator new finding no memory)
// ends the process with status, after the FATAL line "out of memory: ..."
// (or, when logging is off, the same words on standard error), instead of
// a std::bad_alloc that a task's catcher would take for a passing fault and
// the agent would end as if all went well. A reserve set aside here is let
// go first, so the line can be written. Call once, early in main.
void ExitOnAllocationFailure(int status, std::string_view program);
// Ends the process as a failed allocation does (for a std::bad_alloc caught
// at a task's boundary).
[[noreturn]] void OutOfMemory();

// Runs body under CatchPanic; returns body's result.
int RunCatchingPanic(const std::function<int()>& body);

namespace internal {
// The value and stack of the exception being handled (call from a catch
// block). A Fault carries the stack of its throw site; for anything else
// the catcher's stack is the best there is.
void CurrentFault(std::string* what, std::string* stack);
// Starts the 5 s exit guard, writes "[FATAL] pid[n] msg" (unless the level
// is 0) and ends the process with status.
[[noreturn]] void FatalExit(int status, std::string_view msg);
}  // namespace internal

// Fatal calls that carry their own exit status. The process ends even when
// writing the line hangs (a thread forces the exit after 5 s).
template <class... A>
[[noreturn]] void Fatalln(int status, const A&... a) {
  internal::FatalExit(status, Sprintln(a...));
}
template <class... A>
[[noreturn]] void Fatalf(int status, std::string_view format, const A&... a) {
  internal::FatalExit(status, Format(format, a...));
}

// True when __TW_SUPERVISOR is set and not empty. The first call logs the
// answer at debug level.
bool IsSupervisorChild();

// Creates directory (0755), opens directory/name read-only (created 0400)
// and takes an exclusive non-blocking lock on it, held until the process
// ends. A directory that cannot be created is fatal (status 1).
Error LockProcess(const std::string& directory, const std::string& name);
// "Cannot lock file" when another open file description holds the lock.
Error LockFile_NoBlock(int fd);
// The error LockFile_NoBlock returns when the lock is held (Is compares).
const Error& ErrLockHeld();

// Replaces the first occurrence of marker and cleans the result as a
// slash-separated path; returns path unchanged when marker is empty or absent.
std::string ReplacePathPart(const std::string& path, std::string_view marker,
                            std::string_view replacement);
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& list,
                                              std::string_view marker,
                                              std::string_view replacement);

}  // namespace twa::supervise
