// Sleeping on a 32-bit word until another thread changes it and wakes it.
//
// What a mutex and a condition variable do, at one system call a side: a
// thread woken from a condition variable takes the mutex back marked as
// contended, so its next unlock costs a third call, even with nobody else
// waiting. Queues handed work many thousand times a second wait this way.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/duration.h"

namespace twa {

// Sleeps while *word holds expected, for up to timeout (no limit when it is
// not positive). Returns at once if *word holds another value; may return
// early without a cause: the caller checks again what it waits for.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, Duration timeout);
// Wakes up to n threads sleeping on word.
void FutexWake(std::atomic<uint32_t>* word, int n);

}  // namespace twa
