// The connection table of one sniffer: an open-addressing map from the
// connection key to the connection, one probe in the common case. A key's
// hash only picks its home slot; lookups compare keys in full.
// Linear probing with backward-shift deletion (no tombstones), at most half
// full. Insert and Take move entries: a pointer from Find is valid only
// until the next of them.
//
// Not thread-safe: the sniffer decides who may call what.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <random>
#include <utility>
#include <vector>

namespace twa::sniffer {

// The home-slot hash of a key: K::Hash(seed), or a mix of a plain integer.
template <class K>
uint64_t tableHash(const K& key, uint64_t seed) {
  if constexpr (std::is_integral_v<K>) {
    return (static_cast<uint64_t>(key) ^ seed) * 0x9E3779B97F4A7C15ull;
  } else {
    return key.Hash(seed);
  }
}

template <class V, class K = uint64_t>
class FlatTable {
 public:
  FlatTable() : seed_(std::random_device{}() | uint64_t{std::random_device{}()} << 32) {
    slots_.resize(kMinSlots);
  }

  size_t Size() const { return size_; }

  // The value stored for key, or nullptr.
  std::shared_ptr<V>* Find(const K& key) {
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.val) return nullptr;
      if (s.key == key) return &s.val;
    }
  }

  // Stores val (not null) for key, which must not be present.
  void Insert(const K& key, std::shared_ptr<V> val) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(key, std::move(val));
    ++size_;
  }

  // Removes the entry of key and returns its value (null when absent).
  std::shared_ptr<V> Take(const K& key) {
    size_t i = home(key);
    for (;; i = (i + 1) & mask()) {
      if (!slots_[i].val) return nullptr;
      if (slots_[i].key == key) break;
    }
    std::shared_ptr<V> out = std::move(slots_[i].val);
    --size_;
    // Pull later entries of the probe run back over the freed slot, so
    // that every entry stays reachable from its home slot.
    for (size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      Slot& s = slots_[j];
      if (!s.val) break;
      const size_t h = home(s.key);
      // s may move to i when i lies cyclically in [h, j).
      if (((j - h) & mask()) >= ((j - i) & mask())) {
        slots_[i].key = s.key;
        slots_[i].val = std::move(s.val);
        i = j;
      }
    }
    return out;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.val) f(s.key, s.val);
    }
  }

  void Clear() {
    std::vector<Slot>(kMinSlots).swap(slots_);
    shift_ = kMinShift;
    size_ = 0;
  }

 private:
  struct Slot {
    K key{};
    std::shared_ptr<V> val;  // null: free
  };
  static constexpr size_t kMinSlots = 64;
  static constexpr int kMinShift = 64 - 6;  // log2(kMinSlots) high bits pick the slot

  size_t mask() const { return slots_.size() - 1; }
  // The high bits of the mixed hash pick the slot.
  size_t home(const K& key) const { return static_cast<size_t>(tableHash(key, seed_) >> shift_); }

  void place(const K& key, std::shared_ptr<V> val) {
    size_t i = home(key);
    while (slots_[i].val) i = (i + 1) & mask();
    slots_[i].key = key;
    slots_[i].val = std::move(val);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    for (Slot& s : old) {
      if (s.val) place(s.key, std::move(s.val));
    }
  }

  uint64_t seed_;
  std::vector<Slot> slots_;
  int shift_ = kMinShift;
  size_t size_ = 0;
};

}  // namespace twa::sniffer
