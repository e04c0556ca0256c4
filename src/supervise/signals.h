// Interrupt and termination signals (SIGINT, SIGTERM).
//
// Threads: until HandleStandardSignals installs the handler, both signals
// keep their default action and end the process. The handler may run on any
// thread that does not block them; it only writes the signal to a pipe. A
// forwarding thread (with both signals unblocked) moves it into a queue of
// capacity 1, and the thread that called HandleStandardSignals reads the
// queue and runs the callback. Nothing needs to block the signals; child
// processes start with the default actions and an unchanged mask.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/duration.h"

namespace twa::supervise {

// Blocks SIGINT and SIGTERM in the calling thread and in threads it starts
// later; they then wait for the handler (tests use it to hold a signal).
void BlockStandardSignals();

// "interrupt" for SIGINT, "terminated" for SIGTERM, strsignal's text otherwise.
std::string SignalName(int sig);

// Installs the handler and calls callback once per received signal on the
// calling thread; never returns. A second call is a programming error (Fault
// "HandleStandardSignals called twice").
[[noreturn]] void HandleStandardSignals(const std::function<void(int sig)>& callback);

// Closed once HandleStandardSignals has installed the handler.
Signal& StandardSignalsInstalled();

// Queues an interrupt without waiting; false when the queue is full or no
// handler is installed.
bool SelfInterrupt();

// Information a shutdown cleanup leaves for the exit line. Safe to fill from
// the cleanup's thread while the handler reads it.
class ExtraInfo {
 public:
  void Set(const std::string& key, const std::string& value);
  // "map[k:v ...]"
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> m_;
};

// Sends the shutdown event with the given message; the API side supplies it.
using ShutdownEventSender = std::function<void(const std::string& message)>;
// Optional work before exit; true when it finished cleanly.
using ShutdownCleanup = std::function<bool(int sig, ExtraInfo& extra)>;

// The agent's handler: on the first signal it sends the shutdown event
// ("<agent> <version> stopped: signal received (<signal>)") and runs the
// cleanup, waits for both at most 5.5 s, logs
// "<agent> version <version> exiting on <signal> [event:...] [extra:...]"
// ([event:none] without a sender)
// and ends the process with status 0. Never returns.
[[noreturn]] void HandleStandardSignals(ShutdownEventSender send, const std::string& agentName,
                                        const std::string& version,
                                        ShutdownCleanup cleanup = nullptr);

namespace internal {
// The agent handler's wait limit (5.5 s); tests shorten it.
void SetShutdownWait(Duration d);
// The agent handler's work for one signal; ends the process.
[[noreturn]] void HandleAgentSignal(int sig, const ShutdownEventSender& send,
                                    const std::string& agentName, const std::string& version,
                                    const ShutdownCleanup& cleanup);
}  // namespace internal

}  // namespace twa::supervise
