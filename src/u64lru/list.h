// Fixed-capacity usage list of 64-bit values, ordered by last use (front =
// least recently used). Nodes live in one array allocated by the constructor
// and are addressed by 32-bit indices that stay stable while a value is in the
// list, so callers keep them beside their own records. Every operation after
// construction is constant-time and allocates nothing.
//
// Not thread-safe: the owner holds its own lock.
#pragma once

#include <cstdint>
#include <vector>

namespace twa::u64lru {

inline constexpr uint32_t kNoNode = 0xFFFFFFFF;

class List {
 public:
  struct Node {
    uint64_t val = 0;
    uint32_t prev = kNoNode;
    uint32_t next = kNoNode;  // kNoNode while the node is not in the list
  };

  // A capacity of 0 is a programming error (Fault "invalid list capacity").
  explicit List(uint32_t capacity);
  // The largest capacity: every index stays below kNoNode.
  static constexpr uint32_t kMaxCapacity = 0xFFFFFFFF;
  // Bytes the constructor allocates for a capacity.
  static constexpr uint64_t BytesFor(uint64_t capacity) {
    return capacity * (sizeof(Node) + sizeof(uint32_t));
  }

  bool IsFull() const { return length_ == capacity_; }
  // Index of the least recently used node; kNoNode when empty.
  uint32_t Front() const { return firstIdx_; }
  uint32_t Len() const { return length_; }
  uint32_t Capacity() const { return capacity_; }
  uint64_t Value(uint32_t index) const { return node_[index].val; }

  // Appends at the back (most recently used). The caller checks IsFull first.
  uint32_t PushBack(uint64_t value);
  // Marks the node as most recently used.
  void MoveToBack(uint32_t index);
  // Faults with "Remove and item not present" when the node is not in the list.
  uint64_t Remove(uint32_t index);

  struct Forced {
    uint32_t index;
    uint32_t evictedIndex;  // kNoNode when nothing was evicted
    uint64_t evictedValue;  // 0 when nothing was evicted
  };
  // PushBack, evicting the front first when the list is full.
  Forced ForceBack(uint64_t value);

 private:
  void LinkBack(uint32_t n);
  void Unlink(uint32_t n);

  std::vector<Node> node_;
  std::vector<uint32_t> freelist_;  // entries length_.. are the free indices
  uint32_t firstIdx_ = kNoNode;
  uint32_t length_ = 0;
  uint32_t capacity_;
};

}  // namespace twa::u64lru
