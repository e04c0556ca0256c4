// An open-addressing index from 64-bit query identifiers to positions in a
// vector. The per-query families are looked up once per event; node-based
// maps cost a cache miss per chain step, this costs about one per lookup.
#pragma once

#include <cstdint>
#include <vector>

namespace twa::dbagent::internal {

class IdIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  IdIndex() { Rehash(64); }

  uint32_t Find(uint64_t key) const {
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.val == kNone || s.key == key) return s.val;
    }
  }

  // key must be absent.
  void Insert(uint64_t key, uint32_t val) {
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
    Place(key, val);
    ++size_;
  }

  // Empties the index, keeping room for n entries without growing.
  void Reset(size_t n) {
    size_t cap = 64;
    while (cap < n * 2) cap *= 2;
    Rehash(cap, /*keep=*/false);
  }

  size_t Size() const { return size_; }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t val = kNone;
  };

  size_t Home(uint64_t key) const {
    // Fibonacci hashing spreads any key pattern over the table.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Place(uint64_t key, uint32_t val) {
    size_t i = Home(key);
    while (slots_[i].val != kNone) i = (i + 1) & mask_;
    slots_[i] = {key, val};
  }

  void Rehash(size_t cap, bool keep = true) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
    if (!keep) {
      size_ = 0;
      return;
    }
    for (const Slot& s : old)
      if (s.val != kNone) Place(s.key, s.val);
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

}  // namespace twa::dbagent::internal
