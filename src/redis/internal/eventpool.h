// Recycled query-event records, so that steady traffic makes events without
// allocating: a record goes back to the pool when the last receiver lets go
// of the event, its text and digest keeping their storage.
//
// Threads: any thread may take events; the thread that drops the last
// reference returns the slot. Each thread gathers the slots it returns into a
// chain of 64 and shelves the full chain; a thread that runs out takes its
// own returned slots, else one shelved chain (one lock per 64 events).
#pragma once

#include "redis/conn.h"

namespace twa::redis::internal {

// A cleared event (every field as a new one has it).
EventRef<RedisQueryEvent> NewPooledEvent();

// Slots that exist (handed out or free), for tests and benchmarks.
size_t PooledEventSlots();
// Slots allocated since start, for tests: steady traffic allocates none.
size_t PooledEventSlotsMade();

}  // namespace twa::redis::internal
