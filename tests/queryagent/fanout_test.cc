/*
 * Checks the fan-out, which passes each event from one input queue to several output queues.
 * Outputs that block make the fan-out wait for their readers, so they lose nothing; the others
 * drop what does not fit and a line is logged for each loss. Closing the input ends the fan-out,
 * which closes the outputs in turn, and that lets the reader threads finish.
 */
#include "queryagent/fanout.h"

#include <gtest/gtest.h>

#include <thread>

#include "dbagent/test_event.h"
#include "queryagent/log_capture.h"

namespace twa::queryagent {
namespace {

using testing::LogCapture;
using testing::TestEvent;

redis::QueryEventPtr Ev(uint64_t id) {
  TestEvent e;
  e.id = id;
  return testing::Share(e);
}

TEST(FanOut, EveryBlockingOutputSeesEveryEventInOrder) {
  auto in = std::make_shared<redis::QueryEventChan>(1024);
  auto outs = FanOut(in, 4, 2, 0);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0]->Cap(), 4u);
  constexpr uint64_t kN = 2000;
  std::vector<std::vector<uint64_t>> got(2);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    // Each reader appends to its own vector, so the vectors need no lock; they are read only after
    // the joins.
    readers.emplace_back([&, i] {
      while (auto ev = outs[i]->Recv()) got[i].push_back((*ev)->QueryID());
    });
  }
  for (uint64_t id = 1; id <= kN; ++id) in->Send(Ev(id));
  in->Close();  // ends the fan-out, which closes both outputs
  for (auto& r : readers) r.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(got[i].size(), kN) << "output " << i;
    for (uint64_t id = 1; id <= kN; ++id) EXPECT_EQ(got[i][id - 1], id);
  }
}

TEST(FanOut, StoppedSamplerLosesEventsNotTheMetrics) {
  LogCapture logs;
  auto in = std::make_shared<redis::QueryEventChan>(1024);
  std::vector<QueryEventChanPtr> outs = {std::make_shared<redis::QueryEventChan>(8),
                                         std::make_shared<redis::QueryEventChan>(8)};
  // Output 1 is never read: it fills after 8 events and then loses the rest.
  constexpr uint64_t kN = 100;
  std::vector<uint64_t> metrics;
  std::thread reader([&] {
    while (auto ev = outs[0]->Recv()) metrics.push_back((*ev)->QueryID());
  });
  // The last argument counts the outputs at the end of the list that may lose events, so output 0
  // blocks and output 1 does not.
  std::thread fan([&] { RunFanOut(*in, outs, 1); });
  for (uint64_t id = 1; id <= kN; ++id) in->Send(Ev(id));
  in->Close();
  fan.join();
  reader.join();
  EXPECT_EQ(metrics.size(), kN);
  EXPECT_EQ(outs[1]->Len(), 8u);
  EXPECT_TRUE(outs[1]->Closed());
  // One line per lost event: 100 sent, 8 kept, 92 logged.
  EXPECT_EQ(logs.Count("Fanout did not write to channel!"), static_cast<int>(kN - 8));
  // The sampler's queue still holds the first events, in order.
  for (uint64_t id = 1; id <= 8; ++id) EXPECT_EQ((*outs[1]->Recv())->QueryID(), id);
}

TEST(FanOut, SharesOneEventBetweenOutputs) {
  auto in = std::make_shared<redis::QueryEventChan>(4);
  auto outs = FanOut(in, 4, 1, 1);
  auto ev = Ev(9);
  in->Send(ev);
  auto a = outs[0]->Recv();
  auto b = outs[1]->Recv();
  ASSERT_TRUE(a && b);
  // Comparing pointers shows that the event itself is shared, not copied for each output.
  EXPECT_EQ(a->get(), ev.get());
  EXPECT_EQ(b->get(), ev.get());
  in->Close();
  EXPECT_FALSE(outs[0]->Recv().has_value());
  EXPECT_FALSE(outs[1]->Recv().has_value());
}

}  // namespace
}  // namespace twa::queryagent
