#include "base/batch.h"

#include <vector>

namespace twa {

namespace {

struct ThreadBatches {
  int depth = 0;
  std::vector<Batch*> pending;
};

ThreadBatches& Mine() {
  thread_local ThreadBatches t;
  return t;
}

}  // namespace

BatchScope::BatchScope() { ++Mine().depth; }

BatchScope::~BatchScope() {
  ThreadBatches& t = Mine();
  // Nothing may stay held back once no loop flushes any more.
  if (t.depth == 1) FlushBatches();
  --t.depth;
}

bool Batching() { return Mine().depth > 0; }

void Defer(Batch* b) {
  if (b->registered_) return;
  b->registered_ = true;
  Mine().pending.push_back(b);
}

void FlushBatches() {
  ThreadBatches& t = Mine();
  // A flush may register another batch; take turns until none is left.
  while (!t.pending.empty()) {
    Batch* b = t.pending.back();
    t.pending.pop_back();
    b->registered_ = false;
    b->Flush();
  }
}

}  // namespace twa
