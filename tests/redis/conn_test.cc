#include "redis/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "redis/digest.h"
#include "redis/internal/eventpool.h"
#include "stream_util.h"

namespace twa::redis {
namespace {

using namespace std::chrono_literals;
using sniffer::DecoderDone;
using sniffer::DecoderNeedMore;
using sniffer::TcpReader;
using testing::Cmd;
using testing::StreamBuilder;

const pcap::PacketTime T0{std::chrono::seconds(1700000000)};

class ConnTest : public ::testing::Test {
 protected:
  ConnTest() : events_(1024), st_(&events_, true) { st_.OnClear(); }

  // A fresh reader over the stream, as the tracker passes one to every call.
  sniffer::DecoderResponse Request(StreamBuilder& b, pcap::PacketTime t) {
    TcpReader r(b.Stream());
    return st_.OnRequest(t, &r);
  }
  std::vector<QueryEventPtr> Drain() {
    std::vector<QueryEventPtr> out;
    std::optional<QueryEventPtr> ev;
    while (events_.TryRecv(&ev) == QueryEventChan::TryResult::kItem) out.push_back(*ev);
    return out;
  }

  QueryEventChan events_;
  RedisConnectionState st_;
};

TEST(EventPool, ARecycledEventIsLikeANewOne) {
  const RedisQueryEvent fresh;
  const size_t before = internal::PooledEventSlots();
  for (int i = 0; i < 1000; ++i) {
    auto ev = internal::NewPooledEvent();
    EXPECT_EQ(ev->query, fresh.query);
    EXPECT_TRUE(ev->origin.empty());
    EXPECT_EQ(ev->action, fresh.action);
    EXPECT_TRUE(ev->verb.empty());
    EXPECT_TRUE(ev->text.empty());
    EXPECT_TRUE(ev->digest.empty());
    EXPECT_EQ(ev->timestamp, fresh.timestamp);
    EXPECT_EQ(ev->duration, fresh.duration);
    EXPECT_FALSE(ev->blacklist);
    EXPECT_FALSE(ev->truncated);
    EXPECT_TRUE(ev->textEmptyReason.empty());
    ev->query = 42;
    ev->origin = "10.0.0.1:5000";
    ev->action = "other";
    ev->verb = "get";
    ev->text = std::string(i % 2 == 0 ? 20 : 5000, 'x');  // long texts give their room back
    ev->digest = "get ?";
    ev->timestamp = WallTime(std::chrono::seconds(5));
    ev->duration = twa::Duration(7);
    ev->blacklist = ev->truncated = true;
    ev->textEmptyReason = "x";
    // A second owner, as a receiver holds it: the slot returns on the last release.
    QueryEventPtr held = ev;
    ev.reset();
    EXPECT_EQ(held->Digest(), "get ?");
  }
  // Steady traffic reuses its slots.
  EXPECT_LE(internal::PooledEventSlots(), before + 1);
}

// Events made on `makers` threads (the connection workers), each making
// `each` and sending them in bursts of `burst` over a queue of 1024, and let
// go on one consumer thread, which takes batches of up to 256.
void MakeOnManyThreads(int makers, int each, size_t burst) {
  QueryEventChan toConsumer(1024);
  std::thread consumer([&] {
    std::vector<QueryEventPtr> got;
    while (toConsumer.RecvBatch(&got, 256) > 0) got.clear();
  });
  std::vector<std::thread> threads;
  for (int m = 0; m < makers; ++m) {
    threads.emplace_back([&] {
      std::vector<QueryEventPtr> held;
      for (int i = 0; i < each; ++i) {
        auto ev = internal::NewPooledEvent();
        ev->digest = "get ?";
        held.push_back(std::move(ev));
        if (held.size() == burst) toConsumer.SendBatch(&held);
      }
      toConsumer.SendBatch(&held);
    });
  }
  for (auto& t : threads) t.join();
  toConsumer.Close();
  consumer.join();
}

// The slots go round between the makers and the consumer instead of piling
// up on some threads while the others allocate new ones.
TEST(EventPool, SlotsGoRoundBetweenThreads) {
  constexpr int kMakers = 8;
  constexpr size_t kBurst = 40;
  const size_t before = internal::PooledEventSlots();
  MakeOnManyThreads(kMakers, 20000, kBurst);
  // Each thread holds at most two chains of 64 free slots; the rest are in
  // flight (a burst per maker, the queue, the consumer's batch).
  const size_t bound = (kMakers + 1) * 2 * 64 + kMakers * kBurst + 1024 + 256;
  EXPECT_LE(internal::PooledEventSlots() - before, bound);
  // The makers' slots outlived them: making more needs no new ones.
  const size_t after = internal::PooledEventSlots();
  std::vector<QueryEventPtr> held;
  for (int i = 0; i < 500; ++i) held.push_back(internal::NewPooledEvent());
  EXPECT_EQ(internal::PooledEventSlots(), after);
}

// Asynchronous mode makes events on one worker thread per connection, and
// each such thread holds part of a chain of free slots. Slots held that way
// must not count against the pool's limit, or steady traffic through many
// threads frees and allocates slots all the time.
TEST(EventPool, ManyMakersReuseTheirSlots) {
  constexpr int kMakers = 200;
  constexpr size_t kBurst = 8;
  const size_t before = internal::PooledEventSlotsMade();
  MakeOnManyThreads(kMakers, 5000, kBurst);
  // A slot is made only when none is free where its maker looks: so never
  // more than those in flight (the makers' bursts, the queue, the
  // consumer's batch) and those free in the threads' chains.
  const size_t bound = kMakers * (kBurst + 64) + 1024 + 256 + 64 + 1;
  EXPECT_LE(internal::PooledEventSlotsMade() - before, bound);
}

// An event that records its disposal instead of going to the pool.
struct CountedEvent final : RedisQueryEvent {
  std::atomic<int>* disposed;
  explicit CountedEvent(std::atomic<int>* d) : disposed(d) {}

 protected:
  void Dispose() const override {
    disposed->fetch_add(1);
    delete this;
  }
};

// Copies made from a lone pointer and releases by the last one take no
// locked instruction: the event must still go exactly once, after its last
// owner, however copies and releases interleave.
TEST(EventRef, DisposedOnceAfterTheLastOwner) {
  std::atomic<int> disposed{0};
  {
    auto a = MakeEvent<CountedEvent>(&disposed);
    QueryEventPtr b = a;  // a lone pointer's copy
    b.reset();
    QueryEventPtr c = a;  // a lone pointer again, after a release
    QueryEventPtr d = c;  // and a copy from a shared one
    a.reset();
    c.reset();
    EXPECT_EQ(disposed.load(), 0);
    EXPECT_EQ(d->Verb(), "");
    QueryEventPtr e = std::move(d);
    EXPECT_FALSE(d);
    e = nullptr;
    EXPECT_EQ(disposed.load(), 1);
  }

  // The fan-out's way: one producer, three consumers releasing at once.
  constexpr int kEvents = 100000;
  std::vector<std::unique_ptr<QueryEventChan>> outs;
  for (int i = 0; i < 3; ++i) outs.push_back(std::make_unique<QueryEventChan>(256));
  std::atomic<int> bad{0};
  std::vector<std::thread> consumers;
  for (auto& o : outs) {
    consumers.emplace_back([&, ch = o.get()] {
      std::vector<QueryEventPtr> got;
      while (ch->RecvBatch(&got, 64) > 0) {
        for (auto& ev : got) {
          if (ev->QueryID() != 7) bad.fetch_add(1);
          ev.reset();
        }
        got.clear();
      }
    });
  }
  for (int i = 0; i < kEvents; ++i) {
    auto ev = MakeEvent<CountedEvent>(&disposed);
    ev->query = 7;
    QueryEventPtr p = std::move(ev);
    outs[0]->Send(p);
    outs[1]->Send(p);
    outs[2]->Send(std::move(p));
  }
  for (auto& o : outs) o->Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(disposed.load(), 1 + kEvents);
}

TEST_F(ConnTest, PipelinedCommandsShareTheResponseTime) {
  StreamBuilder b;
  b.Add(Cmd({"PING"}) + Cmd({"GET", "k"}));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  EXPECT_EQ(st_.State(), ST_REQ_PROCESSED);
  EXPECT_TRUE(b.Stream().packets.empty());
  EXPECT_EQ(st_.PendingCount(), 2u);
  EXPECT_TRUE(Drain().empty());

  EXPECT_EQ(st_.OnResponse(T0 + 2ms, nullptr), DecoderDone);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Verb(), "ping");
  EXPECT_EQ(evs[1]->Verb(), "get");
  for (const auto& e : evs) {
    EXPECT_EQ(e->Duration(), 2ms);
    EXPECT_EQ(e->Timestamp(), T0);
    EXPECT_EQ(e->Origin(), "127.0.0.1:40000");
  }
  const QueryEvent& g = *evs[1];
  EXPECT_EQ(g.Action(), "query");
  EXPECT_EQ(g.Text(), "GET k");
  EXPECT_EQ(g.Digest(), "get k");
  EXPECT_EQ(g.QueryID(), QueryIdOf("get k"));
  EXPECT_FALSE(g.TextIsEmpty());
  EXPECT_EQ(g.TextEmptyReason(), "");
  EXPECT_FALSE(g.IsBlacklisted());
  EXPECT_FALSE(g.DigestIsTruncated());
  EXPECT_TRUE(g.Tags().empty());
  EXPECT_EQ(g.AffectedRows(), 0u);
  EXPECT_EQ(g.ExaminedRows(), 0u);
  EXPECT_EQ(g.SentRows(), 0u);
  EXPECT_EQ(g.Warnings(), 0u);
  EXPECT_EQ(g.LockTime(), 0ns);
  EXPECT_EQ(g.Database(), "");
  EXPECT_EQ(g.User(), "");
  EXPECT_EQ(g.Error(), "");
  EXPECT_EQ(g.ApplicationName(), "");
  EXPECT_EQ(g.ConnectionId(), "");
  EXPECT_FALSE(g.BadIndexFlag() || g.NoIndexFlag() || g.SlowQueryFlag() || g.IsCursorOp());
  EXPECT_EQ(dynamic_cast<const QueryEventInternal*>(&g), nullptr);
  EXPECT_EQ(dynamic_cast<const QueryEventWithPlan*>(&g), nullptr);
  EXPECT_EQ(st_.PendingCount(), 0u);
}

TEST_F(ConnTest, SplitMessageResumesWhereItStopped) {
  StreamBuilder b;
  std::string get = Cmd({"GET", "key"});
  b.Add(Cmd({"PING"}) + get.substr(0, 9));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  EXPECT_EQ(st_.State(), ST_REQ_PROCESSING);
  EXPECT_EQ(st_.PendingCount(), 1u);  // the complete PING
  // Every byte was taken (the parser holds the part): no packet stays.
  EXPECT_TRUE(b.Stream().packets.empty());

  // The next packet continues the command.
  b.Add(get.substr(9));
  EXPECT_EQ(Request(b, T0 + 1ms), DecoderDone);
  EXPECT_EQ(st_.PendingCount(), 2u);
  st_.OnResponse(T0 + 3ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]->Digest(), "get key");
  EXPECT_EQ(evs[1]->Timestamp(), T0 + 1ms);
  EXPECT_EQ(evs[1]->Duration(), 2ms);
  EXPECT_EQ(evs[0]->Duration(), 3ms);
}

TEST_F(ConnTest, ValueAcrossCallsIsHeldBetweenThem) {
  StreamBuilder b;
  const std::string value(100000, 'x');
  const std::string set = Cmd({"SET", "key:1", value});
  b.Add(set.substr(0, 65000));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  b.Add(set.substr(65000));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  st_.OnResponse(T0 + 1ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Text(), "SET key:1 " + value);
}

TEST_F(ConnTest, SplitMessageTakesEveryPacket) {
  StreamBuilder b;
  std::string get = Cmd({"GET", "key"});
  b.Add(Cmd({"PING"})).Add(Cmd({"PING"})).Add(get.substr(0, 5));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  EXPECT_TRUE(b.Stream().packets.empty());
  b.Add(get.substr(5));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  st_.OnResponse(T0 + 1ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2]->Text(), "GET key");
}

TEST_F(ConnTest, EventTextIsTheCommandTrimmed) {
  struct Case {
    std::string wire;
    std::string text;
  } cases[] = {
      {Cmd({"PING"}), "PING"},
      {Cmd({"GET", "key"}), "GET key"},
      {Cmd({"SET", "k", ""}), "SET k"},
      {Cmd({"get", " k "}), "get  k"},
      {Cmd({"SET", "k", "v\xc2\xa0"}), "SET k v"},  // a no-break space at the end
      {Cmd({"ECHO", std::string(300, 'x') + " "}), "ECHO " + std::string(300, 'x')},
      {"ping \r\n", "ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    StreamBuilder b;
    b.Add(c.wire);
    EXPECT_EQ(Request(b, T0), DecoderDone);
    st_.OnResponse(T0 + 1ms, nullptr);
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Text(), c.text);
  }
}

TEST_F(ConnTest, OneCommandSplitIntoManyPackets) {
  StreamBuilder b;
  std::string set = Cmd({"SET", "user:1", "value"});
  for (size_t i = 0; i < set.size(); ++i) {
    b.Add(set.substr(i, 1));
    auto res = Request(b, T0);
    ASSERT_EQ(res, DecoderDone) << i;
    ASSERT_EQ(st_.PendingCount(), i + 1 < set.size() ? 0u : 1u) << i;
  }
  st_.OnResponse(T0 + 1ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Digest(), "set user:? ?");
}

TEST_F(ConnTest, DurationRule) {
  struct {
    std::chrono::nanoseconds after;
    std::chrono::nanoseconds want;
  } cases[] = {
      {1500ms, 1500ms}, {500ns, 1us},     {900ms, 900ms}, {999999999ns, 999999999ns},
      {1s, 1s},         {1000ns, 1000ns}, {999ns, 1us},   {30s, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    StreamBuilder b;
    b.Add(Cmd({"PING"}));
    Request(b, T0);
    st_.OnResponse(T0 + c.after, nullptr);
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Duration(), c.want);
  }
  // Blocking commands wait as long as the client asks: from 1 s on their
  // time is the unknown one, and they count as untimed.
  struct {
    std::string wire;
    std::chrono::nanoseconds after;
    std::chrono::nanoseconds want;
  } blocking[] = {
      {Cmd({"BLPOP", "q", "0"}), 1500ms, 1us},
      {Cmd({"BRPOP", "q", "1"}), 1s, 1us},
      {Cmd({"BRPOPLPUSH", "a", "b", "0"}), 5s, 1us},
      {Cmd({"BLPOP", "q", "0"}), 900ms, 900ms},
      {Cmd({"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}), 2s, 1us},
      {Cmd({"XREAD", "STREAMS", "s", "0"}), 2s, 2s},
      {Cmd({"GET", "k"}), 2s, 2s},
  };
  for (const auto& c : blocking) {
    SCOPED_TRACE(c.wire);
    const uint64_t before = GetCommandLoss().untimed;
    StreamBuilder b;
    b.Add(c.wire);
    Request(b, T0);
    st_.OnResponse(T0 + c.after, nullptr);
    auto evs = Drain();
    if (evs.empty()) continue;  // a command the digest table does not know
    EXPECT_EQ(evs[0]->Duration(), c.want);
    EXPECT_EQ(GetCommandLoss().untimed - before, c.want == 1us ? 1u : 0u);
  }
  // A response time before the request counts as too short.
  StreamBuilder b;
  b.Add(Cmd({"PING"}));
  Request(b, T0);
  st_.OnResponse(T0 - 1ms, nullptr);
  EXPECT_EQ(Drain().at(0)->Duration(), 1us);
}

TEST_F(ConnTest, ParsingStopsAtASequenceHole) {
  StreamBuilder b;
  b.Add(Cmd({"PING"})).Add(Cmd({"GET", "k"}), 5);
  EXPECT_EQ(Request(b, T0), DecoderDone);
  // What was read is gone; the packet behind the hole waits for it.
  EXPECT_EQ(st_.State(), ST_REQ_PROCESSED);
  ASSERT_EQ(b.Stream().packets.size(), 1u);
  EXPECT_EQ(b.Stream().packets[0].Seq, 1019u);
  EXPECT_EQ(st_.PendingCount(), 1u);
}

TEST_F(ConnTest, InlineAndArrayFormsAgree) {
  StreamBuilder b;
  b.Add("GET key\r\n" + Cmd({"GET", "key"}) + "get  key\r\n");
  Request(b, T0);
  st_.OnResponse(T0 + 1ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 3u);
  for (const auto& e : evs) {
    EXPECT_EQ(e->Verb(), "get");
    EXPECT_EQ(e->Digest(), "get key");
    EXPECT_EQ(e->QueryID(), evs[0]->QueryID());
  }
  EXPECT_EQ(evs[0]->Text(), "GET key");
  EXPECT_EQ(evs[2]->Text(), "get key");  // the words, as the server splits them
}

TEST_F(ConnTest, RefusedBytesEndWhatTheConnectionRuns) {
  StreamBuilder b;
  b.Add(Cmd({"PING"}) + ":1\r\n" + Cmd({"GET", "next"}));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  EXPECT_EQ(st_.State(), ST_REQ_PROCESSED);
  EXPECT_FALSE(st_.Resyncing());
  EXPECT_EQ(st_.PendingCount(), 2u);

  // Refused bytes: the server closes the connection; the next one counts.
  StreamBuilder c;
  c.Add("*1\r\n:7\r\n");
  EXPECT_EQ(Request(c, T0), DecoderDone);
  EXPECT_EQ(st_.State(), ST_CORRUPTED);
  st_.OnResponse(T0 + 2ms, nullptr);
  st_.OnClear();
  StreamBuilder next;
  next.Add(Cmd({"GET", "k"}));
  EXPECT_EQ(Request(next, T0 + 1ms), DecoderDone);
  EXPECT_EQ(st_.State(), ST_REQ_PROCESSED);
  st_.OnResponse(T0 + 2ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->Verb(), "ping");
  EXPECT_EQ(evs[1]->Digest(), "get next");
  EXPECT_EQ(evs[2]->Digest(), "get k");
}

TEST_F(ConnTest, CorruptFirstMessages) {
  // What the server refuses: arrays of anything but bulk strings, bad counts.
  const std::string refused[] = {"*1\r\n:5\r\n", "*2\r\n-E\r\n$1\r\nk\r\n",
                                 "*1\r\n*1\r\n*1\r\n:1\r\n", "*x\r\n", "\"GET k\r\n"};
  for (const auto& in : refused) {
    SCOPED_TRACE(in);
    st_.OnClear();
    StreamBuilder b;
    b.Add(in);
    EXPECT_EQ(Request(b, T0), DecoderDone);
    EXPECT_EQ(st_.State(), ST_CORRUPTED);
    EXPECT_EQ(st_.PendingCount(), 0u);
  }
  // Anything else not starting with '*' is an inline line: a command the
  // server does not know ("+PING" included), no event.
  const std::string inline_[] = {":1\r\n", "-ERR x\r\n", "?\r\n", "+PING\r\n", "$4\r\n"};
  for (const auto& in : inline_) {
    SCOPED_TRACE(in);
    st_.OnClear();
    StreamBuilder b;
    b.Add(in);
    EXPECT_EQ(Request(b, T0), DecoderDone);
    EXPECT_EQ(st_.State(), ST_REQ_PROCESSED);
    EXPECT_EQ(st_.PendingCount(), 0u);
  }
}

TEST_F(ConnTest, UnknownCommandsAndArgumentCounts) {
  StreamBuilder b;
  b.Add(Cmd({"FOO", "bar"}) + Cmd({"GET"}) + Cmd({"PING", "x"}) + "\r\n" + Cmd({}) +
        Cmd({"HELLO", "3"}));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  st_.OnResponse(T0 + 1ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Digest(), "get invalidargcount");
  EXPECT_EQ(evs[1]->Digest(), "ping invalidargcount");
}

TEST_F(ConnTest, RefusedBytesBeforeAnyKnownCommandResync) {
  // A connection first seen inside a value: its tail reads as inline lines
  // the server does not know, then as one it would refuse. That is no
  // reason to stop counting: parsing goes on at a certain command start.
  StreamBuilder b;
  b.Add("ue\r\nx\"y\r\n" + Cmd({"GET", "k"}));
  EXPECT_EQ(Request(b, T0), DecoderDone);
  st_.OnResponse(T0 + 1ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Digest(), "get k");
}

TEST_F(ConnTest, ArraysOfOtherElementsAreRefused) {
  // The server takes bulk strings only; a name with a blank is no command.
  const std::string inputs[] = {
      "*3\r\n$6\r\nEXPIRE\r\n$1\r\nk\r\n:60\r\n",
      "*3\r\n$4\r\nMGET\r\n*0\r\n$1\r\nb\r\n",
      "*2\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n$1\r\nz\r\n",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    st_.OnClear();
    StreamBuilder b;
    // After a command the server took: it refuses the bytes and closes the
    // connection, running nothing after them.
    b.Add(Cmd({"PING"}) + in + Cmd({"GET", "k"}));
    EXPECT_EQ(Request(b, T0), DecoderDone);
    b.Add(Cmd({"GET", "j"}));
    EXPECT_EQ(Request(b, T0), DecoderDone);
    st_.OnResponse(T0 + 1ms, nullptr);
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Verb(), "ping");
  }
  // Names the server does not know, though taken: no event, nothing ends.
  StreamBuilder b(40001);
  st_.OnClear();
  b.Add(Cmd({"GET k", "z"}) + Cmd({"  get", "k"}) + Cmd({"GET", "j"}));
  Request(b, T0);
  st_.OnResponse(T0 + 1ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Digest(), "get j");
}

TEST_F(ConnTest, ClearCountsPendingAsUnansweredAndForgetsOrigin) {
  StreamBuilder b;
  b.Add(Cmd({"PING"}) + Cmd({"GET", "k"}));
  Request(b, T0);
  EXPECT_EQ(st_.Origin(), "127.0.0.1:40000");
  const CommandLoss before = GetCommandLoss();
  // The end of the server's direction, then of the connection.
  st_.OnResponse(pcap::PacketTime{}, nullptr);
  st_.OnClear();
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(GetCommandLoss().unanswered - before.unanswered, 2u);
  EXPECT_EQ(GetCommandLoss().untimed, before.untimed);
  EXPECT_EQ(st_.Origin(), "");
  EXPECT_EQ(st_.State(), ST_INIT);
}

TEST_F(ConnTest, ResetKeepsOriginAndTheCommandUnderWay) {
  StreamBuilder b;
  b.Add(Cmd({"PING"}) + "*2\r\n$3\r\nGET");
  EXPECT_EQ(Request(b, T0), DecoderDone);
  st_.OnReset();
  EXPECT_EQ(st_.State(), ST_RESET);
  EXPECT_EQ(st_.Origin(), "127.0.0.1:40000");
  EXPECT_TRUE(Drain().empty());  // PING still waits for its reply
  // The client's next bytes continue the GET: one byte stream.
  b.Add("\r\n$1\r\nk\r\n");
  EXPECT_EQ(Request(b, T0), DecoderDone);
  EXPECT_EQ(st_.PendingCount(), 2u);
  // Bytes that do not follow on are another stream: a command start is
  // looked for.
  StreamBuilder other;
  other.Add("\r\n$1\r\nj\r\n" + Cmd({"GET", "x"}));
  EXPECT_EQ(Request(other, T0), DecoderDone);
  st_.OnResponse(T0 + 1ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1]->Digest(), "get k");
  EXPECT_EQ(evs[2]->Digest(), "get x");
}

TEST_F(ConnTest, LostRequestDataKeepsPendingAndResumesAtACommandStart) {
  StreamBuilder b;
  b.Add(Cmd({"PING"}));
  Request(b, T0);
  // Request bytes were given up: nothing pending is completed by that.
  EXPECT_EQ(st_.OnRequest(T0 + 5ms, nullptr), DecoderDone);
  EXPECT_TRUE(Drain().empty());
  // What follows starts inside a command: its tail, a line that would read
  // as an inline command, and an array that is no command, are skipped.
  StreamBuilder c;
  c.Add("ue\r\nSET x y\r\n*1\r\n$5\r\nvalue\r\n*2\r\n$3\r\nGE").Add("T\r\n$1\r\nk\r\n");
  EXPECT_EQ(Request(c, T0 + 6ms), DecoderDone);
  EXPECT_FALSE(st_.Resyncing());
  st_.OnResponse(T0 + 7ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Verb(), "ping");
  EXPECT_EQ(evs[0]->Duration(), 7ms);
  EXPECT_EQ(evs[1]->Digest(), "get k");
}

TEST_F(ConnTest, BytesLostInsideAValueKeepTheCommand) {
  const std::string value(300000, 'v');
  const std::string in = Cmd({"SET", "k", value}) + Cmd({"GET", "k"});
  const size_t body = in.find(value);
  const uint64_t before = GetCommandLoss().valuesStreamed;
  StreamBuilder b;
  b.Add(in.substr(0, body + 1000));
  Request(b, T0);
  // 50,000 bytes of the value never reached the capture.
  st_.OnRequest(T0, nullptr);
  b.Add(in.substr(body + 51000), 50000);
  Request(b, T0 + 1ms);
  EXPECT_FALSE(st_.Resyncing());
  st_.OnResponse(T0 + 2ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Digest(), "set k ?");
  EXPECT_EQ(evs[0]->Text(), "SET k ?");
  EXPECT_EQ(evs[1]->Digest(), "get k");
  EXPECT_EQ(GetCommandLoss().valuesStreamed - before, 1u);

  // A small value holding RESP text, cut by lost bytes: its tail is still
  // part of the value, never read as commands.
  StreamBuilder c(40001);
  st_.OnClear();
  const std::string tricky = Cmd({"SET", "k", std::string(1000, 'x') + Cmd({"DEL", "a"})}) +
                             Cmd({"GET", "z"});
  c.Add(tricky.substr(0, 30));
  Request(c, T0);
  st_.OnRequest(T0, nullptr);
  c.Add(tricky.substr(500), 470);
  Request(c, T0);
  st_.OnResponse(T0 + 1ms, nullptr);
  evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Digest(), "set k ?");
  EXPECT_EQ(evs[1]->Digest(), "get z");
}

TEST_F(ConnTest, ResumingWaitsForACommandStartSplitOverPackets) {
  st_.OnRequest(T0, nullptr);
  StreamBuilder b;
  b.Add("xx*2\r\n$3\r\nGE");
  EXPECT_EQ(Request(b, T0), DecoderNeedMore);
  EXPECT_TRUE(st_.Resyncing());
  ASSERT_EQ(b.Stream().packets.size(), 1u);
  b.Add("T\r\n$1\r\nk\r\n");
  EXPECT_EQ(Request(b, T0), DecoderDone);
  EXPECT_EQ(st_.PendingCount(), 1u);
}

TEST_F(ConnTest, ZeroTimeResponseMarksTimesUnknown) {
  StreamBuilder b;
  b.Add(Cmd({"PING"}));
  Request(b, T0);
  StreamBuilder c;
  c.Add(Cmd({"PING"}));
  Request(c, T0 + 2ms);
  st_.OnResponse(pcap::PacketTime{}, nullptr);
  // Lost replies, or the connection's end: the next call tells which.
  EXPECT_TRUE(Drain().empty());
  const uint64_t before = GetCommandLoss().untimed;
  st_.OnReset();
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Duration(), 1us);
  EXPECT_EQ(evs[1]->Duration(), 1us);
  EXPECT_EQ(GetCommandLoss().untimed - before, 2u);
}

TEST_F(ConnTest, StampIsThePacketThatCompletedTheCommand) {
  // One delivery of three packets: each command gets the capture time of
  // the packet holding its last byte.
  StreamBuilder b;
  std::string get = Cmd({"GET", "key"});
  b.At(T0).Add(Cmd({"PING"}) + get.substr(0, 6));
  b.At(T0 + 1ms).Add(get.substr(6, 4));
  b.At(T0 + 2ms).Add(get.substr(10) + Cmd({"PING"}));
  EXPECT_EQ(Request(b, T0 + 2ms), DecoderDone);
  st_.OnResponse(T0 + 5ms, nullptr);
  auto evs = Drain();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->Timestamp(), T0);
  EXPECT_EQ(evs[0]->Duration(), 5ms);
  EXPECT_EQ(evs[1]->Timestamp(), T0 + 2ms);
  EXPECT_EQ(evs[1]->Duration(), 3ms);
  EXPECT_EQ(evs[2]->Duration(), 3ms);
}

// Server data goes through the decoder as reassembly delivers it: one new
// packet per call, in sequence.
class ReplyTest : public ConnTest {
 protected:
  void Client(const std::string& bytes, pcap::PacketTime t) {
    StreamBuilder b;
    b.At(t).Add(bytes);
    Request(b, t);
  }
  void Server(const std::string& bytes, pcap::PacketTime t) {
    srv_.Stream().packets.clear();
    srv_.At(t).Add(bytes);
    TcpReader r(srv_.Stream());
    EXPECT_EQ(st_.OnResponse(t, &r), DecoderDone);
  }
  // Verb and duration of every event sent so far.
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> Sent() {
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> out;
    for (const auto& e : Drain()) out.emplace_back(std::string(e->Verb()), e->Duration());
    return out;
  }
  using Sent_t = std::vector<std::pair<std::string, std::chrono::nanoseconds>>;
  StreamBuilder srv_{6379};
};

TEST_F(ReplyTest, Resp3PushFramesCompleteNothing) {
  Client(Cmd({"GET", "k"}), T0);
  Server(">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", T0 + 1ms);
  EXPECT_TRUE(Sent().empty());
  // An invalidation push and then the reply, in one packet.
  Server(">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n$1\r\nv\r\n", T0 + 2ms);
  EXPECT_EQ(Sent(), (Sent_t{{"get", 2ms}}));
  // A push spread over packets, then the reply.
  Client(Cmd({"GET", "j"}), T0 + 3ms);
  Server(">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$300\r\n" + std::string(100, 'x'), T0 + 4ms);
  Server(std::string(200, 'x') + "\r\n", T0 + 5ms);
  EXPECT_TRUE(Sent().empty());
  Server("$1\r\nw\r\n", T0 + 6ms);
  EXPECT_EQ(Sent(), (Sent_t{{"get", 3ms}}));
  // The confirmation of SUBSCRIBE is a push frame that answers the command.
  Client(Cmd({"SUBSCRIBE", "ch"}), T0 + 7ms);
  Server(">3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n", T0 + 8ms);
  EXPECT_EQ(Sent(), (Sent_t{{"subscribe", 1ms}}));
}

TEST_F(ReplyTest, Resp2SubscribeMode) {
  Client(Cmd({"SUBSCRIBE", "ch"}), T0);
  Server("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n", T0 + 1ms);
  EXPECT_EQ(Sent(), (Sent_t{{"subscribe", 1ms}}));
  Client(Cmd({"PING"}), T0 + 2ms);
  Server("*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", T0 + 3ms);
  Server("*4\r\n$8\r\npmessage\r\n$2\r\nc*\r\n$2\r\nch\r\n$2\r\nhi\r\n", T0 + 4ms);
  EXPECT_TRUE(Sent().empty());
  Server("*2\r\n$4\r\npong\r\n$0\r\n\r\n", T0 + 5ms);
  EXPECT_EQ(Sent(), (Sent_t{{"ping", 3ms}}));

  // A message whose kind arrives in the next packet: decided then, with the
  // time of its first packet, for the commands complete before that.
  Client(Cmd({"PING"}), T0 + 6ms);
  Server("*2\r\n", T0 + 7ms);
  Client(Cmd({"PING"}), T0 + 8ms);
  Server("$4\r\npong\r\n$0\r\n\r\n", T0 + 9ms);
  EXPECT_EQ(Sent(), (Sent_t{{"ping", 1ms}, {"ping", 1ms}}));
  Client(Cmd({"PING"}), T0 + 10ms);
  Server("*3\r\n", T0 + 11ms);
  Server("$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", T0 + 12ms);
  EXPECT_TRUE(Sent().empty());
  Server("*2\r\n$4\r\npong\r\n$0\r\n\r\n", T0 + 13ms);
  EXPECT_EQ(Sent(), (Sent_t{{"ping", 3ms}}));

  // The count drops to zero: out of subscribe mode, such an array is a reply.
  Client(Cmd({"UNSUBSCRIBE"}), T0 + 14ms);
  Server("*3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:0\r\n", T0 + 15ms);
  Client(Cmd({"LRANGE", "l", "0", "-1"}), T0 + 16ms);
  Server("*3\r\n$7\r\nmessage\r\n$1\r\na\r\n$1\r\nb\r\n", T0 + 17ms);
  EXPECT_EQ(Sent(), (Sent_t{{"unsubscribe", 1ms}, {"lrange", 1ms}}));
}

TEST_F(ReplyTest, LostServerBytesFallBackToEveryPacket) {
  Client(Cmd({"SUBSCRIBE", "ch"}), T0);
  Server("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n", T0 + 1ms);
  Client(Cmd({"PING"}), T0 + 2ms);
  // Bytes went missing: where messages begin is unknown, so the next packet
  // counts as a reply, as the model has it...
  srv_.Stream().packets.clear();
  srv_.At(T0 + 3ms).Add("ssage\r\n$2\r\nch\r\n$2\r\nhi\r\n", 40);
  TcpReader r(srv_.Stream());
  st_.OnResponse(T0 + 3ms, &r);
  EXPECT_EQ(Sent(), (Sent_t{{"subscribe", 1ms}, {"ping", 1ms}}));
  // ...until a packet starts with a message.
  Client(Cmd({"PING"}), T0 + 4ms);
  Server("*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", T0 + 5ms);
  EXPECT_TRUE(Sent().empty());
  Server("*2\r\n$4\r\npong\r\n$0\r\n\r\n", T0 + 6ms);
  EXPECT_EQ(Sent(), (Sent_t{{"ping", 2ms}}));
}

TEST_F(ReplyTest, CommandsWithoutRepliesHaveNoTime) {
  Client(Cmd({"CLIENT", "REPLY", "OFF"}) + Cmd({"SET", "a", "1"}) + Cmd({"CLIENT", "REPLY", "ON"}) +
             Cmd({"GET", "a"}),
         T0);
  // Nothing answers the first two: they go at once, with the unknown time.
  auto first = Sent();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), (std::pair<std::string, std::chrono::nanoseconds>{"set", 1us}));
  Server("+OK\r\n$1\r\n1\r\n", T0 + 2ms);
  EXPECT_EQ(Sent().back(), (std::pair<std::string, std::chrono::nanoseconds>{"get", 2ms}));

  // SKIP: that command and the next one get no reply, whatever the next is.
  Client(Cmd({"CLIENT", "REPLY", "SKIP"}) + Cmd({"SET", "b", "1"}) + Cmd({"GET", "b"}), T0 + 3ms);
  EXPECT_EQ(Sent().back(), (std::pair<std::string, std::chrono::nanoseconds>{"set", 1us}));
  Server("$1\r\n1\r\n", T0 + 4ms);
  EXPECT_EQ(Sent(), (Sent_t{{"get", 1ms}}));
  Client(Cmd({"CLIENT", "REPLY", "SKIP"}) + "\r\n" + Cmd({"GET", "b"}), T0 + 5ms);
  EXPECT_EQ(st_.PendingCount(), 1u);  // the empty line took the skip

  // Inline commands too; RESET turns replies on again.
  Client("client reply off\r\nPING\r\n*1\r\n$5\r\nRESET\r\nPING\r\n", T0 + 6ms);
  Server("$1\r\n1\r\n+RESET\r\n+PONG\r\n", T0 + 7ms);
  EXPECT_EQ(Sent(),
            (Sent_t{{"client", 1us}, {"client", 1us}, {"ping", 1us}, {"get", 2ms}, {"ping", 1ms}}));
}

TEST_F(ConnTest, TextNotKept) {
  QueryEventChan q(16);
  RedisConnectionState st(&q, false);
  st.OnClear();
  StreamBuilder b;
  b.Add(Cmd({"SET", "k", "v"}));
  TcpReader r(b.Stream());
  st.OnRequest(T0, &r);
  st.OnResponse(T0 + 1ms, nullptr);
  std::optional<QueryEventPtr> ev;
  ASSERT_EQ(q.TryRecv(&ev), QueryEventChan::TryResult::kItem);
  EXPECT_TRUE((*ev)->TextIsEmpty());
  EXPECT_EQ((*ev)->TextEmptyReason(), "sampling-disabled");
  EXPECT_EQ((*ev)->Digest(), "set k ?");
  EXPECT_EQ((*ev)->QueryID(), QueryIdOf("set k ?"));
}

TEST_F(ConnTest, CredentialsRedactedInText) {
  struct {
    std::string request;
    std::string text;
    std::string digest;
  } cases[] = {
      {Cmd({"AUTH", "s3cret"}), "AUTH (redacted)", "auth ?"},
      {Cmd({"AUTH", "user", "s3cret"}), "AUTH (redacted) (redacted)", "auth invalidargcount"},
      {"AUTH s3cret\r\n", "AUTH (redacted)", "auth ?"},
      {"aUtH s3cret\r\n", "aUtH (redacted)", "auth ?"},
      {Cmd({"CONFIG", "SET", "requirepass", "s3cret"}), "CONFIG SET requirepass (redacted)",
       "config set requirepass ?"},
      {Cmd({"config", "set", "maxmemory", "1gb", "masterauth", "s3cret"}),
       "config set maxmemory 1gb masterauth (redacted)", "config set maxmemory ?"},
      {Cmd({"CONFIG", "SET", "tls-key-file-pass", "s3cret"}),
       "CONFIG SET tls-key-file-pass (redacted)", "config set tls-? ?"},
      {Cmd({"CONFIG", "SET", "maxmemory", "1gb"}), "CONFIG SET maxmemory 1gb",
       "config set maxmemory ?"},
      {Cmd({"MIGRATE", "h", "6379", "k", "0", "5000", "AUTH", "s3cret"}),
       "MIGRATE h 6379 k 0 5000 AUTH (redacted)", "migrate h ? k ? ? auth ?"},
      {Cmd({"MIGRATE", "h", "6379", "", "0", "5000", "AUTH2", "u", "s3cret", "KEYS", "auth"}),
       "MIGRATE h 6379  0 5000 AUTH2 (redacted) (redacted) KEYS auth", "migrate invalidargcount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StreamBuilder b;
    b.Add(c.request);
    Request(b, T0);
    st_.OnResponse(T0 + 1ms, nullptr);
    auto evs = Drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Text(), c.text);
    EXPECT_EQ(evs[0]->Digest(), c.digest);
    EXPECT_EQ(evs[0]->QueryID(), QueryIdOf(c.digest));
  }
}

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    text.append(line);
  }
  std::mutex mu;
  std::string text;
};

class DebugLogTest : public ConnTest {
 protected:
  void SetUp() override {
    saved_ = log::Level();
    log::SetSink(&sink_);
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetLevel(saved_);
  }
  CaptureSink sink_;
  int saved_ = 0;
};

TEST_F(DebugLogTest, DebugLinesShowCommandsWithoutCredentials) {
  log::SetLevel(log::DEBUG);
  st_.OnClear();
  StreamBuilder b;
  b.Add(Cmd({"GET", "k"}) + Cmd({"AUTH", "s3cret"}) + Cmd({"PING"}) +
        Cmd({"HELLO", "3", "AUTH", "bob", "s3cret"}) + Cmd({"PING"}) +
        "HELLO 3 AUTH bob s3cret\r\n" + Cmd({"ACL", "SETUSER", "bob", "on", ">s3cret"}));
  Request(b, T0);
  StreamBuilder bad(40001);
  bad.Add("*1\r\n:1\r\n");
  st_.OnClear();
  Request(bad, T0);
  StreamBuilder c;
  c.Add(Cmd({"PING"}) + "*2\r\n$3\r\nGET");
  Request(c, T0);
  st_.OnResponse(T0 + 1ms, nullptr);
  st_.OnClear();
  const std::string& out = sink_.text;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_NE(out.find("{127.0.0.1:40000} #### OnRequest state 0 ST_INIT INIT->RESET reader=true"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Request[0/"), std::string::npos) << out;
  EXPECT_NE(out.find("OK PACKET [arraylen:2] {msg:6 payload:[{msg:4 payload:GET} {msg:4 "
                     "payload:k}]}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("payload:AUTH} {msg:4 payload:(redacted)}"), std::string::npos) << out;
  EXPECT_NE(out.find("OK PACKET [arraylen:5] {msg:6 payload:[{msg:4 payload:HELLO} {msg:4 "
                     "payload:3} {msg:4 payload:AUTH} {msg:4 payload:(redacted)} {msg:4 "
                     "payload:(redacted)}]}"),
            std::string::npos)
      << out;
  // An array: the command name only. An inline line: its words as well.
  EXPECT_NE(out.find("Request[3/148] [UNKVERB:HELLO]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[UNKVERB:HELLO] {msg:6 payload:[{msg:4 payload:HELLO} {msg:4 payload:3} "
                     "{msg:4 payload:AUTH} {msg:4 payload:(redacted)} {msg:4 payload:(redacted)}]}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("CORRUPT PACKET [1]"), std::string::npos) << out;
  EXPECT_NE(out.find("#### OnResponse state 2 ST_REQ_PROCESSING ofs={0 0}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("#### OnClear state 2 ST_REQ_PROCESSING"), std::string::npos) << out;
}

TEST_F(DebugLogTest, NoLinesBelowDebug) {
  log::SetLevel(log::INFO);
  StreamBuilder b;
  b.Add(Cmd({"GET", "k"}) + Cmd({"FOO"}) + ":1\r\n");
  Request(b, T0);
  st_.OnResponse(T0 + 1ms, nullptr);
  st_.OnClear();
  EXPECT_EQ(sink_.text, "");
}

TEST(ConnFactory, MakesClearedStatesOnTheQueue) {
  QueryEventChan q(4);
  auto factory = NewRedisConnectionStateFactory(&q, true);
  auto h = factory();
  auto* st = dynamic_cast<RedisConnectionState*>(h.get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->State(), ST_INIT);
  StreamBuilder b;
  b.Add(Cmd({"PING"}));
  TcpReader r(b.Stream());
  h->OnConninfo(sniffer::MetricAgentData{});
  EXPECT_EQ(h->OnRequest(T0, &r), DecoderDone);
  EXPECT_EQ(h->OnResponse(T0 + 1ms, nullptr), DecoderDone);
  EXPECT_EQ(q.Len(), 1u);
}

TEST(ConnQueue, SendingWaitsForTheConsumer) {
  QueryEventChan q(1);
  RedisConnectionState st(&q, true);
  st.OnClear();
  StreamBuilder b;
  std::string req;
  for (int i = 0; i < 5; ++i) req += Cmd({"PING"});
  b.Add(req);
  TcpReader r(b.Stream());
  st.OnRequest(T0, &r);
  int got = 0;
  std::thread consumer([&] {
    while (q.Recv()) ++got;
  });
  st.OnResponse(T0 + 1ms, nullptr);
  q.Close();
  consumer.join();
  EXPECT_EQ(got, 5);
  // A closed queue drops events instead of failing.
  StreamBuilder c;
  c.Add(Cmd({"PING"}));
  TcpReader r2(c.Stream());
  st.OnRequest(T0, &r2);
  st.OnResponse(T0 + 1ms, nullptr);
  EXPECT_EQ(st.PendingCount(), 0u);
}

}  // namespace
}  // namespace twa::redis
