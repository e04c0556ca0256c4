// The fan-out task: copies every query event from the shared queue to
// several consumer queues. The first `blocking` outputs wait while full (the
// metric families must see every event); the others drop the event for that
// consumer when full, so a slow sampler never holds up capture.
//
// Threads: one fan-out thread is the only receiver of `in` and the only
// sender on the outputs. It ends when `in` is closed and drained, closing
// every output so that the consumers end too.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "redis/query_event.h"

namespace twa::queryagent {

using QueryEventChanPtr = std::shared_ptr<redis::QueryEventChan>;

// Creates blocking + nonBlocking outputs of the given capacity, starts the
// fan-out thread (detached; it shares ownership of every queue) and returns
// the outputs in order.
std::vector<QueryEventChanPtr> FanOut(QueryEventChanPtr in, size_t capacity, int blocking,
                                      int nonBlocking);

// The task body on the caller's thread: outputs [0, blocking) wait, the rest
// drop. Returns once `in` is closed and drained and every output is closed.
void RunFanOut(redis::QueryEventChan& in, const std::vector<QueryEventChanPtr>& outs,
               int blocking);

}  // namespace twa::queryagent
