#include "redis/internal/eventpool.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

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

std::atomic<Slot*> gFree{nullptr};
std::atomic<size_t> gSlots{0};

void pushFree(Slot* s) {
  Slot* head = gFree.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!gFree.compare_exchange_weak(head, s, std::memory_order_release,
                                        std::memory_order_relaxed));
}

void recycle(Slot* s) {
  if (gSlots.load(std::memory_order_relaxed) > kMaxSlots) {
    gSlots.fetch_sub(1, std::memory_order_relaxed);
    delete s;
    return;
  }
  pushFree(s);
}

// The taking thread's own free slots; given back when the thread ends.
struct Cache {
  Slot* head = nullptr;
  ~Cache() {
    while (head != nullptr) {
      Slot* s = head;
      head = s->next;
      recycle(s);
    }
  }
};

Slot* takeSlot() {
  thread_local Cache cache;
  if (cache.head == nullptr) {
    // Taking the whole list at once is safe with any number of takers.
    cache.head = gFree.exchange(nullptr, std::memory_order_acquire);
  }
  if (Slot* s = cache.head) {
    cache.head = s->next;
    return s;
  }
  gSlots.fetch_add(1, std::memory_order_relaxed);
  return new Slot();
}

void clearString(std::string& s) {
  if (s.capacity() > kKeptTextBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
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
// new one's state for its next use, keeping the storage of its strings.
struct Clear {
  void operator()(RedisQueryEvent* e) const {
    std::string text = std::move(e->text);
    std::string digest = std::move(e->digest);
    *e = RedisQueryEvent();
    clearString(text);
    clearString(digest);
    e->text = std::move(text);
    e->digest = std::move(digest);
  }
};

}  // namespace

std::shared_ptr<RedisQueryEvent> NewPooledEvent() {
  Slot* s = takeSlot();
  return std::shared_ptr<RedisQueryEvent>(&s->ev, Clear{}, SlotAlloc<char>(s));
}

size_t PooledEventSlots() { return gSlots.load(std::memory_order_relaxed); }

}  // namespace twa::redis::internal
