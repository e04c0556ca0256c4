// Interrupt and termination signals (SIGINT, SIGTERM).
//
// Threads: one thread takes both signals with sigwait and forwards them into
// a queue of capacity 1; the thread that called HandleStandardSignals reads
// the queue and runs the callback. Every other thread must have both signals
// blocked, or the kernel may deliver them there and kill the process: call
// BlockStandardSignals first thing in main, before any thread starts (new
// threads inherit the mask).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/duration.h"

namespace twa::supervise {

// Blocks SIGINT and SIGTERM in the calling thread and in threads it starts later.
void BlockStandardSignals();

// "interrupt" for SIGINT, "terminated" for SIGTERM, strsignal's text otherwise.
std::string SignalName(int sig);

// Installs the handler and calls callback once per received signal on the
// calling thread; never returns. A second call is a programming error (Fault
// "HandleStandardSignals called twice").
[[noreturn]] void HandleStandardSignals(const std::function<void(int sig)>& callback);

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
