// Hand-overs held back on one thread until it has nothing else to do.
//
// Waking another thread for every item it is handed costs a system call and
// a context switch each time. A thread whose loop has idle points (the
// capture loop between two reads of its source, a connection worker before
// it waits for packets) opens a BatchScope; while one is open, producers on
// that thread may hold items back and register a Batch that hands them over.
// The loop calls FlushBatches() at every idle point, and the outermost scope
// flushes when it ends. Without an open scope (Batching() false) producers
// hand every item over at once.
//
// Everything here is per thread: a Batch is registered with, and flushed by,
// the thread that filled it.
#pragma once

namespace twa {

class Batch {
 public:
  // Hands over whatever is held back. May block (a full queue).
  virtual void Flush() = 0;

 protected:
  Batch() = default;
  ~Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  friend void Defer(Batch* b);
  friend void FlushBatches();
  bool registered_ = false;
};

class BatchScope {
 public:
  BatchScope();
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
};

// Whether the calling thread is inside a BatchScope.
bool Batching();
// Has b flushed at this thread's next idle point (once, however often called).
void Defer(Batch* b);
// Flushes every Batch registered on this thread.
void FlushBatches();

}  // namespace twa
