// How the process's threads are scheduled.
#pragma once

namespace twa::host {

// Puts the calling thread, and every thread it starts afterwards, under the
// batch policy: the same CPU share, but a thread that wakes does not preempt
// the running one (the watched server, another of ours), so each wake-up
// finds more work waiting. A capture's work is throughput, not latency.
// Only from the default policy: one the process was started with (idle,
// real-time) stays. False when the policy stays.
bool UseBatchScheduling();

}  // namespace twa::host
