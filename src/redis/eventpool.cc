#include "redis/internal/eventpool.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace twa::redis::internal {
namespace {

// Beyond this many slots, plus a chain for every thread that takes or gives
// them (each may hold one it has not used up: one per connection worker in
// asynchronous mode), returned ones are freed instead of kept: a burst of
// pending commands does not pin its memory for good, and steady traffic
// through many threads does not free and allocate slots all the time.
constexpr size_t kMaxSlots = 8192;
// Texts longer than this give their storage back with the event.
constexpr size_t kKeptTextBytes = 1024;

// A pooled record: disposing of it clears it and gives it back.
struct Slot final : RedisQueryEvent {
  Slot* next = nullptr;

 protected:
  void Dispose() const override;
};

// Free slots travel between threads in chains of up to kChain: a thread
// collects the slots it gives back into a chain and shelves it once full; a
// thread that runs out of slots takes one whole chain. So no thread hoards
// more than two chains, and the shelf's lock is taken once per kChain events.
constexpr size_t kChain = 64;

struct Shelf {
  std::mutex mu;
  std::vector<Slot*> chains;
};

// Never destroyed: detached threads may give slots back while the process
// exits.
Shelf& shelf() {
  static Shelf* s = new Shelf();
  return *s;
}

std::atomic<size_t> gSlots{0};
std::atomic<size_t> gMade{0};
std::atomic<size_t> gThreads{0};

Slot* newSlot() {
  gSlots.fetch_add(1, std::memory_order_relaxed);
  gMade.fetch_add(1, std::memory_order_relaxed);
  return new Slot();
}

void shelve(Slot* chain) {
  Shelf& sh = shelf();
  std::lock_guard<std::mutex> l(sh.mu);
  sh.chains.push_back(chain);
}

Slot* unshelve() {
  Shelf& sh = shelf();
  std::lock_guard<std::mutex> l(sh.mu);
  if (sh.chains.empty()) return nullptr;
  Slot* c = sh.chains.back();
  sh.chains.pop_back();
  return c;
}

// One thread's slots: those it takes from and those it gave back.
struct ThreadSlots {
  Slot* taking = nullptr;
  Slot* given = nullptr;
  size_t givenCount = 0;
  bool* gone;

  explicit ThreadSlots(bool* g) : gone(g) { gThreads.fetch_add(1, std::memory_order_relaxed); }
  ~ThreadSlots() {
    *gone = true;
    gThreads.fetch_sub(1, std::memory_order_relaxed);
    while (taking != nullptr) {
      Slot* s = taking;
      taking = s->next;
      give(s);
    }
    if (given != nullptr) shelve(given);
  }

  void give(Slot* s) {
    if (gSlots.load(std::memory_order_relaxed) >
        kMaxSlots + kChain * gThreads.load(std::memory_order_relaxed)) {
      gSlots.fetch_sub(1, std::memory_order_relaxed);
      delete s;
      return;
    }
    s->next = given;
    given = s;
    if (++givenCount == kChain) {
      shelve(given);
      given = nullptr;
      givenCount = 0;
    }
  }

  Slot* take() {
    if (taking == nullptr) {
      // Its own slots first: they are in this core's cache.
      if (given != nullptr) {
        taking = given;
        given = nullptr;
        givenCount = 0;
      } else {
        taking = unshelve();
      }
    }
    if (Slot* s = taking) {
      taking = s->next;
      // Given back on another core: fetch the next one while this is used.
      if (taking != nullptr) {
        __builtin_prefetch(&taking->next, 1);
        __builtin_prefetch(static_cast<RedisQueryEvent*>(taking), 1);
      }
      return s;
    }
    return newSlot();
  }
};

// Trivially destructible, so still readable while the thread's other
// thread-local objects are destroyed (some may release events).
thread_local bool tGone = false;

ThreadSlots* mine() {
  if (tGone) return nullptr;
  thread_local ThreadSlots t(&tGone);
  return &t;
}

void recycle(Slot* s) {
  if (ThreadSlots* t = mine()) {
    t->give(s);
    return;
  }
  s->next = nullptr;
  shelve(s);  // a chain of one
}

Slot* takeSlot() {
  if (ThreadSlots* t = mine()) return t->take();
  return newSlot();
}

// Runs when the last pointer goes, on that thread: resets the record to a
// new one's state for its next use, keeping the storage of its strings
// unless they grew large, and gives the slot back.
void Slot::Dispose() const {
  // Reset names every field: a record of another size has one it misses.
  static_assert(sizeof(RedisQueryEvent) == 248, "reset the new field in RedisQueryEvent::Reset");
  // The last pointer has the record to itself.
  auto* s = const_cast<Slot*>(this);
  for (std::string* t : {&s->text, &s->digest, &s->origin}) {
    if (t->capacity() > kKeptTextBytes) std::string().swap(*t);
  }
  s->Reset();
  ResetRefs();
  recycle(s);
}

}  // namespace

EventRef<RedisQueryEvent> NewPooledEvent() {
  return EventRef<RedisQueryEvent>::Adopt(takeSlot());
}

size_t PooledEventSlots() { return gSlots.load(std::memory_order_relaxed); }
size_t PooledEventSlotsMade() { return gMade.load(std::memory_order_relaxed); }

}  // namespace twa::redis::internal
