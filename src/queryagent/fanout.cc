#include "queryagent/fanout.h"

#include <thread>

#include "log/log.h"

namespace twa::queryagent {

namespace {
constexpr size_t kFanOutBatch = 256;
}  // namespace

void RunFanOut(redis::QueryEventChan& in, const std::vector<QueryEventChanPtr>& outs,
               int blocking) {
  const size_t nb = blocking < 0 ? 0 : static_cast<size_t>(blocking);
  // Events are taken in batches: one lock and one wake-up per batch.
  std::vector<redis::QueryEventPtr> batch;
  batch.reserve(kFanOutBatch);
  while (in.RecvBatch(&batch, kFanOutBatch) > 0) {
    for (auto& ev : batch) {
      for (size_t i = 0; i < outs.size(); ++i) {
        // The last output may take the reference itself instead of a copy.
        redis::QueryEventPtr p = (i + 1 == outs.size()) ? std::move(ev) : ev;
        if (i < nb) {
          outs[i]->Send(std::move(p));
        } else if (!outs[i]->TrySend(std::move(p))) {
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
