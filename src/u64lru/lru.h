// Bounded set of 64-bit values with least-recently-used eviction: a hash map
// from value to node index in front of a usage List. The map is sized for the
// capacity at construction. Not thread-safe: the owner holds its own lock.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "u64lru/list.h"

namespace twa::u64lru {

class Lru {
 public:
  enum PushStatus : uint8_t { kAdded = 0, kKnown = 1, kEvicted = 2 };
  struct PushResult {
    uint64_t evicted;  // the value evicted, 0 unless status is kEvicted
    PushStatus status;
  };

  explicit Lru(uint32_t capacity);

  PushResult Push(uint64_t value);
  // Marks a known value as most recently used; false when unknown.
  bool Refresh(uint64_t value);
  // Forgets a value; false when unknown (nothing changes).
  bool Evict(uint64_t value);

  bool Contains(uint64_t value) const { return known_.contains(value); }
  uint32_t Len() const { return list_.Len(); }

 private:
  List list_;
  std::unordered_map<uint64_t, uint32_t> known_;
};

}  // namespace twa::u64lru
