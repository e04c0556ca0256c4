// The connection observer: every command, each event's end time, the size
// of every reply, and losses, as the decoder meets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/conn.h"
#include "stream_util.h"

namespace twa::redis {
namespace {

using namespace std::chrono_literals;
using sniffer::TcpReader;
using testing::Cmd;
using testing::StreamBuilder;

const pcap::PacketTime T0{std::chrono::seconds(1700000000)};

struct Seen : ConnectionObserver {
  struct Command {
    std::string words;  // command and arguments joined by "|"
    bool known;
    bool answered;
  };
  std::vector<Command> commands;
  std::vector<std::pair<std::string, pcap::PacketTime>> sent;  // digest, end
  std::vector<uint64_t> replies;
  std::vector<std::string> unanswered;  // digests
  int losses = 0;

  void OnCommand(std::string_view command, std::span<const std::string_view> args,
                 const RedisQueryEvent* ev, bool answered) override {
    std::string w(command);
    for (auto a : args) w += "|" + std::string(a);
    commands.push_back({w, ev != nullptr, answered});
  }
  void OnSent(const RedisQueryEvent& ev, pcap::PacketTime end) override {
    sent.emplace_back(ev.digest, end);
  }
  void OnUnanswered(const RedisQueryEvent& ev) override { unanswered.push_back(ev.digest); }
  void OnReply(uint64_t bytes) override { replies.push_back(bytes); }
  void OnLoss() override { ++losses; }
};

class ObserverTest : public ::testing::Test {
 protected:
  ObserverTest() : events_(1 << 20), st_(&events_, true) {
    st_.SetObserver(&seen_);
    st_.OnClear();
  }
  // One client packet; gap skips bytes before it.
  void Client(const std::string& bytes, pcap::PacketTime t, uint32_t gap = 0) {
    cli_.Stream().packets.clear();
    cli_.At(t).Add(bytes, gap);
    TcpReader r(cli_.Stream());
    st_.OnRequest(t, &r);
  }
  // One server packet; gap skips bytes before it.
  void Server(const std::string& bytes, pcap::PacketTime t, uint32_t gap = 0) {
    srv_.Stream().packets.clear();
    srv_.At(t).Add(bytes, gap);
    TcpReader r(srv_.Stream());
    st_.OnResponse(t, &r);
  }

  QueryEventChan events_;
  RedisConnectionState st_;
  Seen seen_;
  StreamBuilder cli_{40000};
  StreamBuilder srv_{6379};
};

TEST_F(ObserverTest, EveryCommandKnownOrNot) {
  Client(Cmd({"GET", "user:1"}) + Cmd({"XADD", "s", "*", "f", "v"}) + "SET k  v\r\n", T0);
  ASSERT_EQ(seen_.commands.size(), 3u);
  EXPECT_EQ(seen_.commands[0].words, "GET|user:1");
  EXPECT_TRUE(seen_.commands[0].known);
  EXPECT_EQ(seen_.commands[1].words, "XADD|s|*|f|v");
  EXPECT_FALSE(seen_.commands[1].known);
  // An inline command comes as its words, split as the server splits them.
  EXPECT_EQ(seen_.commands[2].words, "SET|k|v");
  EXPECT_TRUE(seen_.commands[2].known);
  for (const auto& c : seen_.commands) EXPECT_TRUE(c.answered);
}

TEST_F(ObserverTest, ClientReplyOffIsNotAnswered) {
  Client(Cmd({"CLIENT", "REPLY", "OFF"}) + Cmd({"SET", "a", "1"}) + Cmd({"CLIENT", "REPLY", "ON"}) +
             Cmd({"GET", "a"}),
         T0);
  ASSERT_EQ(seen_.commands.size(), 4u);
  EXPECT_FALSE(seen_.commands[0].answered);
  EXPECT_FALSE(seen_.commands[1].answered);
  EXPECT_TRUE(seen_.commands[2].answered);
  EXPECT_TRUE(seen_.commands[3].answered);
}

TEST_F(ObserverTest, EndTimesAndReplySizes) {
  // Two pipelined commands; their replies in one packet and then a large one
  // over three packets, with a push in between that answers nothing.
  Client(Cmd({"GET", "a"}) + Cmd({"GET", "b"}) + Cmd({"LRANGE", "l", "0", "-1"}), T0);
  const std::string big = "*2\r\n$500\r\n" + std::string(500, 'x') + "\r\n$3\r\nabc\r\n";
  Server("$1\r\nx\r\n$-1\r\n" + big.substr(0, 20), T0 + 2ms);
  Server(big.substr(20, 300), T0 + 3ms);
  Server(big.substr(320) + ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n", T0 + 4ms);
  EXPECT_EQ(seen_.replies, (std::vector<uint64_t>{7, 5, big.size()}));
  ASSERT_EQ(seen_.sent.size(), 3u);
  for (const auto& s : seen_.sent) EXPECT_EQ(s.second, T0 + 2ms);
  EXPECT_EQ(seen_.losses, 0);
}

TEST_F(ObserverTest, PendingAtTheEndAreUnanswered) {
  Client(Cmd({"GET", "a"}), T0);
  st_.OnClear();
  EXPECT_TRUE(seen_.sent.empty());
  EXPECT_EQ(seen_.unanswered, (std::vector<std::string>{"get a"}));
}

TEST_F(ObserverTest, Losses) {
  Client(Cmd({"GET", "a"}), T0);
  Server("$1\r\nx\r\n", T0 + 1ms);
  EXPECT_EQ(seen_.losses, 0);
  // Server bytes missing before this packet.
  Client(Cmd({"GET", "b"}), T0 + 2ms);
  Server("$1\r\ny\r\n", T0 + 3ms, 100);
  EXPECT_EQ(seen_.losses, 1);
  // The scanner goes on where a packet starts a message.
  EXPECT_EQ(seen_.replies, (std::vector<uint64_t>{7, 7}));
  // Request bytes given up: once the next bytes show that some were lost
  // between commands, parsing looks for a command start.
  st_.OnRequest(T0 + 4ms, nullptr);
  EXPECT_EQ(seen_.losses, 1);
  Client(Cmd({"GET", "c"}), T0 + 5ms, 50);
  EXPECT_EQ(seen_.losses, 2);
}

}  // namespace
}  // namespace twa::redis
