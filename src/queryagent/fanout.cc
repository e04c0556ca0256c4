#include "queryagent/fanout.h"

#include <thread>

#include "log/log.h"

namespace twa::queryagent {

namespace {
constexpr size_t kFanOutBatch = 1024;
}  // namespace

void RunFanOut(redis::QueryEventChan& in, const std::vector<QueryEventChanPtr>& outs,
               int blocking) {
  const size_t nb = blocking < 0 ? 0 : static_cast<size_t>(blocking);
  // Events are taken in batches: one lock and one wake-up per batch.
  std::vector<redis::QueryEventPtr> batch;
  batch.reserve(kFanOutBatch);
  std::vector<redis::QueryEventPtr> copy;
  copy.reserve(kFanOutBatch);
  while (in.RecvBatch(&batch, kFanOutBatch) > 0) {
    // Each output gets the batch in one hand-over, in order; the last output
    // takes the references themselves instead of copies.
    for (size_t i = 0; i < outs.size(); ++i) {
      std::vector<redis::QueryEventPtr>* items = &batch;
      if (i + 1 < outs.size()) {
        copy.assign(batch.begin(), batch.end());
        items = &copy;
      }
      const size_t n = items->size();
      if (i < nb) {
        outs[i]->SendBatch(items);
      } else {
        for (size_t k = outs[i]->TrySendBatch(items); k < n; ++k) {
          log::Debugf("Fanout did not write to channel!");
        }
      }
    }
    batch.clear();
  }
  for (auto& o : outs) o->Close();
}

std::vector<QueryEventChanPtr> FanOut(QueryEventChanPtr in, size_t capacity, int blocking,
                                      int nonBlocking) {
  std::vector<QueryEventChanPtr> outs;
  int n = (blocking > 0 ? blocking : 0) + (nonBlocking > 0 ? nonBlocking : 0);
  for (int i = 0; i < n; ++i) outs.push_back(std::make_shared<redis::QueryEventChan>(capacity));
  std::thread([in = std::move(in), outs, blocking] { RunFanOut(*in, outs, blocking); }).detach();
  return outs;
}

}  // namespace twa::queryagent
