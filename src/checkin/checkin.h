// The check-in registry: the last status of every named task of the agent,
// which the periodic check-in sends to the API.
//
// Threads. The registry is process-wide and guarded by one lock; any task may
// report from any thread. Each State handle has its own lock, held around a
// report while the registry is updated and while the subscribed callback runs
// (so a callback may take other locks, e.g. the feature registry's, but must
// not report through the same handle). The registry lock is never held while a
// handle's lock is taken.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "telemetry/sample.h"

namespace twa::checkin {

// Status texts.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kExited = "Exited";  // after an error or time-out
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// One registry entry, as the check-in sends it.
struct TaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;  // message of a warning or error, possibly empty
  telemetry::Ts Ts;   // second of the last update
};

// Writes the entry for name; "Exited" is stored in its effective form, which
// depends on the previous status: none, "OK", "Started", "ExitedOK" give
// "ExitedOK"; "Warn", "ExitedWarn" give "ExitedWarn"; anything else "Exited".
// Returns the status actually stored.
std::string Update(std::string_view name, std::string_view status, std::string_view event);

// A copy of every entry, ordered by name. Entries are never removed.
std::vector<TaskStatus> Snapshot();
// A copy of one entry.
std::optional<TaskStatus> Lookup(std::string_view name);

// Receives every effective status reported through a handle after it subscribed.
using Callback = std::function<void(const std::string& status)>;

// A task's handle on its registry entry. Safe from any thread. Reporting
// through a handle after it has exited is a programming error (Fault
// "checkin <status> for exited <name>").
class State {
 public:
  virtual ~State() = default;
  // Reports "OK" when ok is true; nothing otherwise.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view message) = 0;
  // Reports "Exited"; the handle is finished afterwards.
  virtual void Exit() = 0;
  // The status currently stored for this name ("" when none).
  virtual std::string Get() = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // Sets the one callback (replacing an earlier one); nullptr removes it.
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
  // Whether Exit has been reported through this handle.
  virtual bool Exited() = 0;
};

// Logs "checkin start for <name>" at debug level, creates the handle and
// reports "Started". A positive timeout is remembered with the time of the
// last report but not watched: no task of this agent gives one.
std::shared_ptr<State> StartWithTimeout(std::string name, Duration timeout);

// Runs Exit on every way out of a scope. When the scope is left by an
// exception, it first reports "Error" (so the stored status is "Exited"), and
// the exception keeps propagating. Does nothing if the handle already exited.
class ExitGuard {
 public:
  explicit ExitGuard(State& state);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  State& state_;
  int uncaught_;
};

}  // namespace twa::checkin
