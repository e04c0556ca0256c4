// The memory budget's hook in the connection state: commands waiting for a
// reply are charged, released as they leave, and dropped when the
// connection is told to give up.
#include <gtest/gtest.h>

#include "base/membudget.h"
#include "redis/conn.h"
#include "stream_util.h"

namespace twa::redis {
namespace {

using namespace std::chrono_literals;
using testing::Cmd;
using testing::StreamBuilder;

const pcap::PacketTime T0{std::chrono::seconds(1700000000)};

struct Budgeted : ::testing::Test {
  Budgeted() : events(1 << 20), st(&events, true), account(nullptr) { st.OnClear(); }
  // What the connection holds, as the sniffer charges it after each call.
  int64_t Held() {
    account.owner.Add(st.TakeCharge());
    return account.owner.Held();
  }
  void Send(int commands) {
    std::string bytes;
    for (int i = 0; i < commands; ++i) bytes += Cmd({"PING"});
    StreamBuilder b;
    b.Add(bytes);
    sniffer::TcpReader r(b.Stream());
    st.OnRequest(T0, &r);
  }
  size_t Drain() {
    std::vector<QueryEventPtr> out;
    while (events.TryRecvBatch(&out, 4096) == QueryEventChan::TryResult::kItem) {
    }
    return out.size();
  }
  QueryEventChan events;
  RedisConnectionState st;
  budget::Account account;
};

TEST_F(Budgeted, PendingCommandsAreChargedUntilAnswered) {
  Send(1000);
  ASSERT_EQ(st.PendingCount(), 1000u);
  // Each waiting record costs at least the record itself.
  EXPECT_GE(Held(), static_cast<int64_t>(1000 * sizeof(RedisQueryEvent)));
  st.OnResponse(T0 + 1ms, nullptr);
  EXPECT_EQ(Drain(), 1000u);
  EXPECT_EQ(Held(), 0);
}

TEST_F(Budgeted, GivingUpDropsThePendingCommands) {
  const uint64_t before = PendingGivenUp();
  Send(500);
  ASSERT_GT(Held(), 0);
  st.OnGiveUp();
  EXPECT_EQ(st.PendingCount(), 0u);
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(PendingGivenUp() - before, 500u);
  // Nothing was completed: a later reply completes only later commands.
  st.OnResponse(T0 + 1ms, nullptr);
  EXPECT_EQ(Drain(), 0u);
  Send(3);
  st.OnResponse(T0 + 2ms, nullptr);
  EXPECT_EQ(Drain(), 3u);
  EXPECT_EQ(Held(), 0);
}

}  // namespace
}  // namespace twa::redis
