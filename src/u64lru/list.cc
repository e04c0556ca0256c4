/*
 * Keeps a circular doubly linked list inside one array; firstIdx_ names the front, whose prev is
 * the back. The freelist is a stack split at length_: PushBack takes the index found there and
 * Remove puts one back. ForceBack joins the two when the list is full, so the new value reuses the
 * index just freed.
 */
#include "u64lru/list.h"

#include "base/fault.h"

namespace twa::u64lru {

List::List(uint32_t capacity) : capacity_(capacity) {
  if (capacity == 0) throw Fault("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  for (uint32_t i = 0; i < capacity; ++i) freelist_[i] = i;
}

// Links n between the back and the front; the list must not be empty.
void List::LinkBack(uint32_t n) {
  uint32_t front = firstIdx_;
  uint32_t back = node_[front].prev;
  node_[n].prev = back;
  node_[n].next = front;
  node_[back].next = n;
  node_[front].prev = n;
}

void List::Unlink(uint32_t n) {
  uint32_t p = node_[n].prev, x = node_[n].next;
  node_[p].next = x;
  node_[x].prev = p;
}

uint32_t List::PushBack(uint64_t value) {
  // Needs a free slot: on a full list length_ is already one past the last entry.
  uint32_t n = freelist_[length_];
  ++length_;
  node_[n].val = value;
  if (firstIdx_ == kNoNode) {
    node_[n].prev = n;
    node_[n].next = n;
    firstIdx_ = n;
  } else {
    LinkBack(n);
  }
  return n;
}

void List::MoveToBack(uint32_t index) {
  if (firstIdx_ == kNoNode || node_[index].next == kNoNode) return;
  if (node_[firstIdx_].prev == index) return;  // already the back
  if (index == firstIdx_) {
    // The circle turns: the old front becomes the back.
    firstIdx_ = node_[index].next;
    return;
  }
  Unlink(index);
  LinkBack(index);
}

uint64_t List::Remove(uint32_t index) {
  if (length_ == 0 || index >= capacity_ || node_[index].next == kNoNode) {
    throw Fault("Remove and item not present");
  }
  --length_;
  freelist_[length_] = index;
  if (length_ == 0) {
    firstIdx_ = kNoNode;
  } else {
    if (index == firstIdx_) firstIdx_ = node_[index].next;
    Unlink(index);
  }
  // A next of kNoNode marks the node as absent, so a second Remove of it faults. val is left
  // alone, which lets the return still read it.
  node_[index].next = kNoNode;
  node_[index].prev = kNoNode;
  return node_[index].val;
}

List::Forced List::ForceBack(uint64_t value) {
  if (!IsFull()) return {PushBack(value), kNoNode, 0};
  uint32_t old = firstIdx_;
  uint64_t v = Remove(old);
  return {PushBack(value), old, v};
}

}  // namespace twa::u64lru
