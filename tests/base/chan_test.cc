/*
 * Exercises channels, batching, select and random strings. A Chan with a capacity queues items,
 * while capacity 0 passes an item straight from a sender to a receiver. Closing refuses further
 * sends but lets queued items drain; after that a receiver gets an empty optional or a count of
 * zero. Blocking behaviour is tested with a second thread, and its results are read through
 * atomics or after a join. Select waits on several channels and signals at once, and a BatchScope
 * holds work back until an idle point or the end of the outermost scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/batch.h"
#include "base/chan.h"
#include "base/rand.h"

namespace twa {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedOrderAndCloseDrains) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());  // only the first close counts
  // The queue is full here, yet Send returns at once: a closed channel is refused before waiting
  // for room.
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, HandOffWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(7);
    sent = true;
  });
  // Gives the sender time to reach its wait; had Send returned without a receiver, sent would be
  // true by now.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, HandOffSendFailsWhenClosedUntaken) {
  Chan<int> ch(0);
  // Starts at -1, so a result never stored cannot pass for the refused send, which is 0.
  std::atomic<int> result{-1};
  std::thread t([&] { result = ch.Send(1) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  t.join();
  EXPECT_EQ(result.load(), 0);
  // The unsent item was withdrawn with its sender, so the 1 must not turn up here.
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, ManyProducersAllItemsArrive) {
  Chan<int> ch(8);
  constexpr int kPer = 20000, kProducers = 4;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) ch.Send(1);
    });
  // Closes after the producers are done, since a send after the close would be lost. It needs its
  // own thread because the producers block on the 8-slot queue until the loop below receives.
  std::thread closer([&] {
    for (auto& t : ps) t.join();
    ch.Close();
  });
  long sum = 0;
  while (auto v = ch.Recv()) sum += *v;
  closer.join();
  EXPECT_EQ(sum, kPer * kProducers);
}

TEST(Chan, BatchReceiveTakesWhatIsQueuedAndFreesSenders) {
  Chan<int> ch(4);
  std::vector<int> got;
  EXPECT_EQ(ch.TryRecvBatch(&got, 8), Chan<int>::TryResult::kEmpty);
  for (int i = 1; i <= 4; ++i) ch.Send(i);
  // A sender blocked on the full queue goes on once a batch makes room.
  std::thread t([&] { ch.Send(5); });
  // Takes three of the queued items and leaves 4 behind, which makes room for the sender's 5.
  EXPECT_EQ(ch.RecvBatch(&got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // Without this join the next call could run before 5 is queued and find only 4.
  t.join();
  EXPECT_EQ(ch.TryRecvBatch(&got, 8), Chan<int>::TryResult::kItem);
  // Batches are appended to the vector, so the earlier 1, 2, 3 are still in front.
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  ch.Close();
  EXPECT_EQ(ch.RecvBatch(&got, 8), 0u);
  EXPECT_EQ(ch.TryRecvBatch(&got, 8), Chan<int>::TryResult::kClosed);
}

TEST(Chan, BatchReceiveCompletesHandOffs) {
  Chan<int> ch(0);
  std::thread t([&] { EXPECT_TRUE(ch.Send(9)); });
  std::vector<int> got;
  // Waits for a first item but not for four: one is enough to return.
  EXPECT_EQ(ch.RecvBatch(&got, 4), 1u);
  t.join();
  EXPECT_EQ(got, std::vector<int>{9});
}

TEST(Chan, SendBatchKeepsOrderThroughASmallQueue) {
  Chan<int> ch(4);
  std::vector<int> got;
  std::thread r([&] {
    while (auto v = ch.Recv()) got.push_back(*v);
  });
  std::vector<int> items;
  for (int i = 0; i < 100; ++i) items.push_back(i);
  // A hundred items cannot fit four slots, so this call blocks and goes on as the receiver makes
  // room.
  EXPECT_TRUE(ch.SendBatch(&items));
  EXPECT_TRUE(items.empty());
  ch.Close();
  r.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  std::vector<int> late{1, 2};
  EXPECT_FALSE(ch.SendBatch(&late));  // closed
}

TEST(Chan, TrySendBatchQueuesWhatFitsAndDropsTheRest) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(0));
  std::vector<int> items{1, 2, 3, 4};
  // One of three slots is taken, so 1 and 2 are queued; 3 and 4 are dropped and the vector is
  // emptied all the same.
  EXPECT_EQ(ch.TrySendBatch(&items), 2u);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(ch.Recv(), 0);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  ch.Close();
  items = {5};
  EXPECT_EQ(ch.TrySendBatch(&items), 0u);  // closed
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, SendWhatFitsKeepsTheRestInOrder) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(0));
  std::vector<int> items{1, 2, 3, 4};
  // Unlike TrySendBatch, the items that do not fit stay with the caller, so they can be offered
  // again.
  EXPECT_EQ(ch.SendWhatFits(&items), 2u);
  EXPECT_EQ(items, (std::vector<int>{3, 4}));
  EXPECT_EQ(ch.SendWhatFits(&items), 0u);  // full: nothing moves
  EXPECT_EQ(items, (std::vector<int>{3, 4}));
  EXPECT_EQ(ch.Recv(), 0);
  // One receive freed one slot, so 3 moves and 4 remains.
  EXPECT_EQ(ch.SendWhatFits(&items), 1u);
  EXPECT_EQ(items, (std::vector<int>{4}));
  for (int want : {1, 2, 3}) EXPECT_EQ(ch.Recv(), want);
  ch.Close();
  EXPECT_EQ(ch.SendWhatFits(&items), 0u);  // closed: the rest is dropped
  EXPECT_TRUE(items.empty());
}

TEST(Chan, RecvBatchUntilTellsATimeOutFromAClose) {
  Chan<int> ch(8);
  std::vector<int> out;
  bool timedOut = false;
  // A deadline is an absolute time, so it is worked out anew for each call; a stored one would
  // already have passed.
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  // A count of zero can mean a time-out or a closed channel, and the flag tells which.
  EXPECT_EQ(ch.RecvBatchUntil(&out, 8, soon(), &timedOut), 0u);
  EXPECT_TRUE(timedOut);
  ch.Send(1);
  ch.Send(2);
  EXPECT_EQ(ch.RecvBatchUntil(&out, 8, soon(), &timedOut), 2u);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  // An item that comes while the receiver waits ends the wait.
  std::thread s([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ch.Send(3);
  });
  // The deadline is far beyond the sender's 5 ms, so the item ends the wait, not the clock.
  EXPECT_EQ(ch.RecvBatchUntil(&out, 8, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                              &timedOut),
            1u);
  s.join();
  ch.Close();
  EXPECT_EQ(ch.RecvBatchUntil(&out, 8, soon(), &timedOut), 0u);
  EXPECT_FALSE(timedOut);
}

TEST(Chan, QuietItemsReachAWaitingReceiver) {
  Chan<int> ch(64);
  // Below half full a receiver is left asleep; Wake hands the items over.
  std::atomic<int> got{0};
  std::thread r([&] {
    while (ch.Recv()) ++got;
  });
  std::this_thread::sleep_for(20ms);  // let it wait
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch.SendQuiet(i));
  // Five items are far below half of 64, so without this call they could sit unseen while the
  // receiver sleeps.
  ch.Wake();
  // Past half full the receiver is woken without a Wake, and a full queue
  // wakes it before the sender waits for room.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(ch.SendQuiet(i));
  // The tail of the thousand may again be below half full. In total 5 + 1000 items must arrive.
  ch.Wake();
  ch.Close();
  r.join();
  EXPECT_EQ(got.load(), 1005);

  // A deadline that passes with items queued quietly is not a time-out.
  Chan<int> q(8);
  EXPECT_TRUE(q.SendQuiet(9));
  // Starts as true, so the check below proves that the call clears it.
  bool timedOut = true;
  EXPECT_EQ(q.RecvUntil(std::chrono::steady_clock::now() + 1ms, &timedOut), 9);
  EXPECT_FALSE(timedOut);
}

// Counts flushed items, not calls: held is reset to zero, so a repeated Flush adds nothing.
struct Counted final : Batch {
  int held = 0, flushed = 0;
  void Flush() override {
    flushed += held;
    held = 0;
  }
};

TEST(Batch, HeldItemsAreFlushedAtIdlePointsAndScopeEnd) {
  Counted c;
  EXPECT_FALSE(Batching());
  {
    BatchScope outer;
    EXPECT_TRUE(Batching());
    c.held = 3;
    Defer(&c);
    Defer(&c);  // registered once
    FlushBatches();
    EXPECT_EQ(c.flushed, 3);
    c.held = 2;
    // Registered again for the two new items, since FlushBatches has already dealt with the first
    // registration.
    Defer(&c);
    {
      BatchScope inner;  // nested: only the outermost scope flushes
    }
    EXPECT_EQ(c.flushed, 3);
  }
  // The outer scope's end adds the two held items to the earlier three.
  EXPECT_EQ(c.flushed, 5);
  EXPECT_FALSE(Batching());
}

TEST(Select, PicksReadyCaseAndSignals) {
  Chan<int> a(1), b(1);
  Signal stop;
  b.TrySend(9);
  std::optional<int> va, vb;
  {
    Select s;
    s.Recv(a, &va).Recv(b, &vb).Recv(stop);
    // Wait returns the position of the ready case in the order added: a is 0, b is 1 and the
    // signal is 2.
    EXPECT_EQ(s.Wait(), 1);
    EXPECT_EQ(vb, 9);
  }
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.Close();
  });
  Select s;
  s.Recv(a, &va).Recv(stop);
  EXPECT_EQ(s.Wait(), 1);  // the signal fired
  t.join();
}

TEST(Select, DeadlineAndSendCase) {
  Chan<int> a(0);
  Select s;
  s.Recv(a).Timeout(15ms);
  auto t0 = std::chrono::steady_clock::now();
  // No case became ready before the deadline, which is reported as -1 and not as an index.
  EXPECT_EQ(s.Wait(), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms);

  Chan<int> out(1);
  int item = 4;
  Select s2;
  s2.Send(out, item);
  EXPECT_EQ(s2.Wait(), 0);
  EXPECT_EQ(out.Recv(), 4);
  // A select receiving on a hand-off queue takes a blocked sender's item.
  std::thread snd([&] { a.Send(11); });
  std::optional<int> got;
  Select s3;
  s3.Recv(a, &got);
  // It does not matter whether the sender is already blocked when the wait begins; either order
  // must deliver 11.
  EXPECT_EQ(s3.Wait(), 0);
  EXPECT_EQ(got, 11);
  snd.join();
}

TEST(Rand, LengthAndAlphabet) {
  std::string r = Rand();
  // Two hex digits per byte: the default is 16 bytes, and Rand(4) gives 8 characters.
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Rand(4).size(), 8u);
  // With 128 random bits, two equal results are too unlikely to make this check flaky.
  EXPECT_NE(Rand(), Rand());
}

}  // namespace
}  // namespace twa
