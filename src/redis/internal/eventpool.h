// Recycled query-event records, so that steady traffic makes events without
// allocating: a record and the reference-count block of its pointer live in
// one slot, and the slot goes back to the pool when the last receiver lets go
// of the event, its text and digest keeping their storage.
//
// Threads: any thread may take events; the thread that drops the last
// reference returns the slot (a lock-free push). Each taking thread keeps a
// few free slots of its own and takes the pool's whole free list at once when
// it runs out.
#pragma once

#include <memory>

#include "redis/conn.h"

namespace twa::redis::internal {

// A cleared event (every field as a new one has it).
std::shared_ptr<RedisQueryEvent> NewPooledEvent();

// Slots that exist (handed out or free), for tests and benchmarks.
size_t PooledEventSlots();

}  // namespace twa::redis::internal
