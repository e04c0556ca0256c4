#include "redis/internal/eventpool.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace twa::redis::internal {
namespace {

// Room for the shared pointer's count block (deleter and allocator inside).
constexpr size_t kBlockBytes = 64;
// Beyond this many slots, returned ones are freed instead of kept: a burst
// of pending commands does not pin its memory for good.
constexpr size_t kMaxSlots = 8192;
// Texts longer than this give their storage back with the event.
constexpr size_t kKeptTextBytes = 1024;

struct Slot {
  RedisQueryEvent ev;
  Slot* next = nullptr;
  alignas(std::max_align_t) unsigned char block[kBlockBytes];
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

  explicit ThreadSlots(bool* g) : gone(g) {}
  ~ThreadSlots() {
    *gone = true;
    while (taking != nullptr) {
      Slot* s = taking;
      taking = s->next;
      give(s);
    }
    if (given != nullptr) shelve(given);
  }

  void give(Slot* s) {
    if (gSlots.load(std::memory_order_relaxed) > kMaxSlots) {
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
        __builtin_prefetch(&taking->ev, 1);
      }
      return s;
    }
    gSlots.fetch_add(1, std::memory_order_relaxed);
    return new Slot();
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
  gSlots.fetch_add(1, std::memory_order_relaxed);
  return new Slot();
}

// The count block is placed in its slot; releasing it (the very last use of
// the block) returns the slot.
template <class T>
struct SlotAlloc {
  using value_type = T;
  Slot* slot;
  explicit SlotAlloc(Slot* s) : slot(s) {}
  template <class U>
  SlotAlloc(const SlotAlloc<U>& o) : slot(o.slot) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    static_assert(sizeof(T) <= kBlockBytes && alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(slot->block);
  }
  void deallocate(T*, size_t) { recycle(slot); }
  template <class U>
  bool operator==(const SlotAlloc<U>& o) const {
    return slot == o.slot;
  }
};

// Runs when the last reference goes, on that thread: resets the record to a
// new one's state for its next use, keeping the storage of its strings
// unless they grew large.
struct Clear {
  void operator()(RedisQueryEvent* e) const {
    // Reset names every field: a record of another size has one it misses.
    static_assert(sizeof(RedisQueryEvent) == 184, "reset the new field in RedisQueryEvent::Reset");
    for (std::string* s : {&e->text, &e->digest, &e->origin}) {
      if (s->capacity() > kKeptTextBytes) std::string().swap(*s);
    }
    e->Reset();
  }
};

}  // namespace

std::shared_ptr<RedisQueryEvent> NewPooledEvent() {
  Slot* s = takeSlot();
  return std::shared_ptr<RedisQueryEvent>(&s->ev, Clear{}, SlotAlloc<char>(s));
}

size_t PooledEventSlots() { return gSlots.load(std::memory_order_relaxed); }

}  // namespace twa::redis::internal
