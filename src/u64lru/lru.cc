/*
 * Pairs the map with the list so that both hold the same values: known_ finds the node, list_
 * keeps the order of use.
 */
#include "u64lru/lru.h"

namespace twa::u64lru {

Lru::Lru(uint32_t capacity) : list_(capacity) { known_.reserve(capacity); }

Lru::PushResult Lru::Push(uint64_t value) {
  if (auto it = known_.find(value); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kKnown};
  }
  List::Forced f = list_.ForceBack(value);
  PushResult r{0, kAdded};
  // Tested by index, since 0 can itself be a stored value.
  if (f.evictedIndex != kNoNode) {
    known_.erase(f.evictedValue);
    r = {f.evictedValue, kEvicted};
  }
  known_[value] = f.index;
  return r;
}

bool Lru::Refresh(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  // Read before the erase, which invalidates the iterator.
  uint32_t idx = it->second;
  known_.erase(it);
  list_.Remove(idx);
  return true;
}

}  // namespace twa::u64lru
