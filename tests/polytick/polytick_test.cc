/*
 * Checks the ticker in two ways. Most tests build one by hand and push ticks in with Deliver, so
 * each loss can be counted exactly; the TickerClock tests let a real clock run and give timing
 * some slack. A subscription starts to take ticks once C() has been called, and a tick it fails to
 * take in time is replaced by the next and counted as lost. Stop closes the queues, but the finish
 * signal also waits until each registered subscription has withdrawn.
 */
#include "polytick/polytick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fault.h"
#include "polytick/internal/access.h"

namespace twa::polytick {
namespace {

using internal::TickerAccess;
using namespace std::chrono_literals;

// Ticks lie on fixed whole seconds, so results can be compared exactly, whatever the time of the
// run.
Tick At(int s) { return Tick(std::chrono::seconds(1700000000 + s)); }

bool IsClosed(TickChan& ch) { return ch.Closed(); }

// The wanted delay is the shortest one that brings now to the offset within a period: from 10.7 s
// with offset 500ms it is 800ms, to 11.5 s. An offset equal to the period differs from zero when
// now is already on a boundary: it waits a whole period instead of 0ns.
TEST(AlignDelay, Table) {
  const int64_t sec = 1000000000;
  struct Case {
    int64_t now;
    Duration period, offset, want;
  } cases[] = {
      // 1 s / 1 s: always to the next whole second.
      {1700000000 * sec + 250000000, 1s, 1s, 750ms},
      {1700000000 * sec, 1s, 1s, 1s},
      {1700000000 * sec + sec - 1, 1s, 1s, 1ns},
      // offset inside the period.
      {10 * sec + 200000000, 1s, 500ms, 300ms},
      {10 * sec + 700000000, 1s, 500ms, 800ms},
      {10 * sec + 500000000, 1s, 500ms, 0ns},
      {10 * sec, 1s, 0ns, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(internal::alignDelay(c.now, c.period, c.offset), c.want);
  }
}

TEST(Ticker, OnlyStartedSubscriptionsReceiveAndNeverLose) {
  auto t = TickerAccess::NewManual(1s);
  auto idle = t->Subscribe("idle");
  // Both subscribe before the first tick, but only busy calls C() before the deliveries; that call
  // is what makes it eligible.
  auto busy = t->Subscribe("busy");
  TickChan& ch = busy->C();
  for (int i = 0; i < 3; ++i) TickerAccess::Deliver(*t, At(i));
  std::optional<Tick> got;
  ASSERT_EQ(ch.TryRecv(&got), TickChan::TryResult::kItem);
  EXPECT_EQ(*got, At(2));  // the newest tick survives
  auto d = t->DroppedDetails();
  EXPECT_EQ(d["idle"], 0);
  // The queue holds one tick: At(1) pushed out At(0), then At(2) pushed out At(1).
  EXPECT_EQ(d["busy"], 2);
  // The "ticker" entry is the sum over the subscriptions, the same number Dropped() returns.
  EXPECT_EQ(d["ticker"], 2);
  EXPECT_EQ(t->Dropped(), 2);
  // idle took no ticks and lost none, even once it asks for its queue.
  TickChan& ich = idle->C();
  EXPECT_EQ(ich.Len(), 0u);
  idle->Unsubscribe();
  busy->Unsubscribe();
}

TEST(Ticker, ConsumerThatKeepsUpLosesNothing) {
  auto t = TickerAccess::NewManual(1s);
  auto s = t->Subscribe("fast");
  TickChan& ch = s->C();
  for (int i = 0; i < 5; ++i) {
    TickerAccess::Deliver(*t, At(i));
    std::optional<Tick> got;
    ASSERT_EQ(ch.TryRecv(&got), TickChan::TryResult::kItem);
    EXPECT_EQ(*got, At(i));
  }
  EXPECT_EQ(t->Dropped(), 0);
  s->Unsubscribe();
}

// A name has one live subscription. Subscribing again closes the older queue, and the loss count
// belongs to the name: one from the first queue plus one when At(3) replaces At(2) makes 2.
TEST(Ticker, ResubscribeSupersedesAndCarriesLostCount) {
  auto t = TickerAccess::NewManual(1s);
  auto first = t->Subscribe("task");
  TickChan& c1 = first->C();
  TickerAccess::Deliver(*t, At(0));
  TickerAccess::Deliver(*t, At(1));  // one lost
  auto second = t->Subscribe("task");
  EXPECT_TRUE(IsClosed(c1));
  EXPECT_EQ(t->DroppedDetails()["task"], 1);
  TickChan& c2 = second->C();
  TickerAccess::Deliver(*t, At(2));
  TickerAccess::Deliver(*t, At(3));
  EXPECT_EQ(t->DroppedDetails()["task"], 2);
  EXPECT_EQ(t->DroppedDetails()["ticker"], 2);
  // The superseded one withdrawing does not remove its successor.
  first->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("task"));
  EXPECT_FALSE(IsClosed(c2));
  second->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("task"));
  EXPECT_TRUE(IsClosed(c2));
}

// Here the first subscription is nuked before it is replaced. Its later withdrawal must still
// recognise that the name now belongs to another subscription.
TEST(Ticker, SupersededAfterItsQueueClosedLeavesSuccessorAlone) {
  auto t = TickerAccess::NewManual(1s);
  auto first = t->Subscribe("task");
  first->Nuke();
  auto second = t->Subscribe("task");
  first->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("task"));
  second->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("task"));
}

TEST(Ticker, StopWithoutSubscriptionsFinishesAtOnce) {
  auto t = TickerAccess::NewManual(1s);
  EXPECT_FALSE(t->FinishCh().Closed());
  // With nobody registered there is no withdrawal to wait for, so Stop itself has to close the
  // finish signal.
  t->Stop();
  t->Stop();  // idempotent
  EXPECT_TRUE(t->StopCh().Closed());
  EXPECT_TRUE(t->FinishCh().Closed());
  EXPECT_TRUE(t->Stopped());
}

TEST(Ticker, DrySubscriptionHoldsFinishUntilWithdrawn) {
  auto t = TickerAccess::NewManual(1s);
  auto dry = t->DrySubscribe("flusher");
  // A dry subscription gets a queue that is closed from the start, so ticks pass it by, yet it
  // counts as registered and holds the finish back like any other.
  EXPECT_TRUE(IsClosed(dry->C()));
  TickerAccess::Deliver(*t, At(0));
  EXPECT_EQ(dry->C().Len(), 0u);
  t->Stop();
  EXPECT_FALSE(t->FinishCh().Closed());
  dry->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Closed());
}

TEST(Ticker, StopClosesQueuesAndFinishWaitsForEveryWithdrawal) {
  auto t = TickerAccess::NewManual(1s);
  auto a = t->Subscribe("a");
  auto b = t->Subscribe("b");
  TickChan& ca = a->C();
  t->Stop();
  EXPECT_TRUE(IsClosed(ca));
  // b asks for its queue only after the stop and must get a closed one, or its receive loop would
  // wait forever.
  EXPECT_TRUE(IsClosed(b->C()));
  a->Unsubscribe();
  // The repeat must not be counted as b's withdrawal, which would close the finish signal too
  // early.
  a->Unsubscribe();  // idempotent
  EXPECT_FALSE(t->FinishCh().Closed());
  b->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Closed());
}

TEST(Ticker, SubscribeAfterStopIsClosedButRegistered) {
  auto t = TickerAccess::NewManual(1s);
  t->Stop();
  ASSERT_TRUE(t->FinishCh().Closed());  // nothing was registered
  auto late = t->Subscribe("late");
  EXPECT_TRUE(IsClosed(late->C()));
  EXPECT_TRUE(t->IsSubscribed("late"));
  // Looks for the key itself, because operator[] would add a missing name with zero and hide its
  // absence.
  EXPECT_EQ(t->DroppedDetails().count("late"), 1u);
  late->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("late"));
}

// A subscription that arrives between Stop and finish joins those being waited for, so a leaving
// is no longer enough.
TEST(Ticker, SubscribeAfterStopBeforeFinishKeepsFinishOpen) {
  auto t = TickerAccess::NewManual(1s);
  auto a = t->Subscribe("a");
  t->Stop();
  auto late = t->Subscribe("late");
  a->Unsubscribe();
  EXPECT_FALSE(t->FinishCh().Closed());
  late->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Closed());
}

TEST(Ticker, TextForm) {
  auto t = TickerAccess::NewManual(1s);
  auto b = t->Subscribe("b");
  auto a = t->DrySubscribe("a");
  // Starts b's queue; without this call it would take no ticks and the text could not show a loss.
  // The subscribers are printed in name order, not in order of subscription.
  b->C();
  TickerAccess::Deliver(*t, At(0));
  TickerAccess::Deliver(*t, At(1));
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{a(chClosed:true),b(chClosed:false)}, "
            "stopChClosed:false, finishChClosed:false, dropped:1}");
  EXPECT_EQ(Format("%v", *t), t->String());
  t->Stop();
  a->Unsubscribe();
  b->Unsubscribe();
  // The total keeps b's loss after b has left the list.
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:1}");
}

TEST(Ticker, SetPeriodDeliversEveryNthTick) {
  auto t = TickerAccess::NewManual(1s);
  auto s = t->Subscribe("slow");
  s->SetPeriod(3);
  TickChan& ch = s->C();
  std::vector<Tick> got;
  for (int i = 0; i < 7; ++i) {
    TickerAccess::Deliver(*t, At(i));
    std::optional<Tick> v;
    // The queue is emptied after each delivery, so a gap in the result means the tick was skipped,
    // not overwritten. With a period of 3 the first tick passes and the next two are held back.
    if (ch.TryRecv(&v) == TickChan::TryResult::kItem) got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<Tick>{At(0), At(3), At(6)}));
  s->Unsubscribe();
}

TEST(Ticker, LossPolicyClosesAfterFullHistoryBelowThreshold) {
  auto t = TickerAccess::NewManual(1s);
  auto s = t->Subscribe("lossy");
  s->NukeOnDroppedRate(90);
  TickChan& ch = s->C();
  // Alternate taken and lost ticks: about half the deliveries succeed.
  int delivered = 0;
  // The limit of 200 makes the test fail rather than loop forever if the policy never acts. Only
  // one tick in four is followed by a receive, far too few for the 90 percent asked for.
  for (int i = 0; i < 200 && !s->NukedByDroppedRate(); ++i) {
    TickerAccess::Deliver(*t, At(i));
    ++delivered;
    if (i % 4 == 0) {
      std::optional<Tick> v;
      ch.TryRecv(&v);
    }
  }
  EXPECT_TRUE(s->NukedByDroppedRate());
  EXPECT_TRUE(IsClosed(ch));
  // Nothing is judged before 31 recorded deliveries.
  EXPECT_GT(delivered, 31);
  // Closing by policy does not withdraw the subscription; its owner still has to do that.
  EXPECT_TRUE(t->IsSubscribed("lossy"));
  s->Unsubscribe();
}

TEST(Ticker, LossPolicyKeepsGoodSubscriber) {
  auto t = TickerAccess::NewManual(1s);
  auto s = t->Subscribe("ok");
  s->NukeOnDroppedRate(50);
  TickChan& ch = s->C();
  for (int i = 0; i < 100; ++i) {
    TickerAccess::Deliver(*t, At(i));
    // Skipping the receive at i = 10 makes At(11) replace At(10), so about 90 percent get through,
    // well above the threshold of 50.
    if (i % 10 != 0) {  // one loss in ten
      std::optional<Tick> v;
      ch.TryRecv(&v);
    }
  }
  EXPECT_FALSE(s->NukedByDroppedRate());
  EXPECT_FALSE(IsClosed(ch));
  s->Unsubscribe();
}

// Each set bit in the 32-bit history is one success: 0x0000ffff has 16, and 16 * 100 / 32 is 50.
// An empty history gives 0, not 100.
TEST(MovingAverageTest, SuccessPercentage) {
  movingAverage m;
  EXPECT_EQ(m.SuccessPct(), 0);
  m.val = 0xffffffffu;
  EXPECT_EQ(m.SuccessPct(), 100);
  m.val = 0x0000ffffu;
  EXPECT_EQ(m.SuccessPct(), 50);
  m.val = 0x7u;  // 3 * 100 / 32 truncated
  EXPECT_EQ(m.SuccessPct(), 9);
}

TEST(TickerClock, NonPositivePeriodIsAProgrammingError) {
  EXPECT_THROW(New(0ns, 1s), Fault);
}

TEST(TickerClock, AlignedFirstTickOnTheOffset) {
  // period 100ms, offset 30ms: the first tick arrives at once after aligning
  // to Unix time = 30ms mod 100ms.
  auto t = New(100ms, 30ms);
  auto s = t->Subscribe("a");
  TickChan& ch = s->C();
  bool timedOut = false;
  // The deadline turns a clock that never ticks into a failed assertion instead of a hang.
  auto first = ch.RecvUntil(std::chrono::steady_clock::now() + 2s, &timedOut);
  ASSERT_TRUE(first.has_value());
  // The check below measures the distance past the offset: 35 ms into a period gives 5 and passes,
  // while 25 gives 95 and fails. Adding 100 first keeps the difference from going negative.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first->time_since_epoch()).count();
  // Every tick is on the schedule 30ms + k*100ms of Unix time, late by no
  // more than scheduling delay.
  EXPECT_LT((ms % 100 + 100 - 30) % 100, 60) << ms;
  t->Stop();
  while (ch.Recv()) {
  }  // a tick may still be pending
  EXPECT_TRUE(IsClosed(ch));
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Closed());
}

TEST(TickerClock, NegativeOffsetFirstTickAfterOnePeriod) {
  auto t = New(150ms, -1ns);
  auto s = t->Subscribe("a");
  TickChan& ch = s->C();
  auto start = std::chrono::steady_clock::now();
  bool timedOut = false;
  auto first = ch.RecvUntil(start + 2s, &timedOut);
  ASSERT_TRUE(first.has_value());
  // A negative offset skips alignment. The bound is 10ms short of the period because the clock was
  // started before start was read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  t->Stop();
  s->Unsubscribe();
}

TEST(TickerClock, StopDuringAlignmentEndsWithQueuesClosed) {
  auto t = New(10s, 5s);  // aligning may take up to 10 s
  auto s = t->Subscribe("a");
  TickChan& ch = s->C();
  auto start = std::chrono::steady_clock::now();
  t->Stop();
  // Blocks until the stop reaches the queue; an empty result means it was closed with no tick
  // pending.
  EXPECT_FALSE(ch.Recv().has_value());
  s->Unsubscribe();
  t.reset();  // joins the clock
  // Unless the stop interrupts the wait for alignment, the join could last close to 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(TickerClock, SlowConsumerSeesNewestAndCountsLosses) {
  auto t = New(20ms, -1ns);
  auto s = t->Subscribe("slow");
  TickChan& ch = s->C();
  std::this_thread::sleep_for(150ms);  // several ticks come and go untaken
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_LT(std::chrono::system_clock::now() - *v, 40ms);
  auto d = t->DroppedDetails();
  // About seven ticks fit into 150ms and all but the newest are lost; asking for only 2 leaves
  // room for a busy machine.
  EXPECT_GE(d["slow"], 2);
  // Both numbers come from one snapshot, so they agree although the clock is still running.
  EXPECT_EQ(d["slow"], d["ticker"]);
  t->Stop();
  s->Unsubscribe();
}

TEST(TickerClock, PeriodicTaskPatternEndsOnStop) {
  auto t = New(10ms, 0ns);
  std::atomic<int> ticks{0};
  // The task subscribes on its own thread, so the test waits for three ticks before it stops the
  // ticker. Otherwise the finish could close before the task had registered.
  std::thread task([&] {
    auto s = t->Subscribe("task");
    TickChan& ch = s->C();
    while (ch.Recv()) ++ticks;
    s->Unsubscribe();
  });
  while (ticks.load() < 3) std::this_thread::sleep_for(5ms);
  t->Stop();
  // Returns on the finish signal or after 2s; the next check tells which it was.
  Select().Recv(t->FinishCh()).Timeout(2s).Wait();
  EXPECT_TRUE(t->FinishCh().Closed());
  task.join();
}

}  // namespace
}  // namespace twa::polytick
