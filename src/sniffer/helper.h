// The capture helper: a separate program (tcpdump or compatible) that
// captures on all devices with our filter and writes a capture stream to its
// standard output, for an agent that may not capture itself. The agent reads
// the stream through a pipe like a capture file.
//
// Threads: NewTcpDumpHelper starts three detached threads beside the helper
// process: the exit watcher (kills the helper when the sniffer's Run ends),
// the helper waiter (reaps the helper, logs its exit and interrupts the agent
// as a signal would) and a reader that copies the helper's standard error to
// the log line by line. None of them outlives the helper by more than its
// own last step.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sniffer/filter.h"

namespace twa::sniffer {

// The helper's arguments after its path: "-i" "any" "-B" <bufferSize in
// whole KiB, at least 1> "-s" <snapLen> "-q" "-p" "-n" "-U" "-w" "-" "-f"
// <filter>. tcpdump counts -B in KiB; -U writes each packet as it is captured,
// so a quiet network is not held back in the helper's output buffer and a
// killed helper loses nothing already captured.
std::vector<std::string> helperArgs(int bufferSize, int snapLen, const std::string& filter);

// Starts the helper on the binding list (resolved against every address of
// the host, filter composed for the cooked link type), waits 2 s, and returns
// a sniffer named "helper" over the helper's output. The helper is started
// directly (no shell) with SIGINT and SIGTERM unblocked and at their default
// action. It ends when the sniffer's Run ends; when it ends by itself the
// agent is interrupted (supervise::SelfInterrupt). Uses settings.bufferSize,
// snapLen, supportIPv6, vlanLevel, vlanId, subsampling, captureResponses,
// latency and handlerFactory.
SnifferResult NewTcpDumpHelper(const std::string& helperPath, const std::string& bindingList,
                               const CaptureSettings& settings);

// Checks the helper file's permission bits: strict, exactly "r-x------";
// otherwise nothing beyond "rwxr-xr--" (no write for group or others, no
// execute for others). Beside the bits: a regular file (not a link), owned
// by root or the agent's user, in a directory likewise owned that neither
// group nor others may write.
Error CheckExePermissions(const std::string& path, bool strict);

}  // namespace twa::sniffer
