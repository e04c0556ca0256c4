/*
 * Checks which client NewClient picks for a network and address, and how the datagram, unix-socket
 * and recording clients behave over their lives. The socket tests write through a client and
 * compare what a listener from wire.h receives. Failures come in two kinds: a bad address is an
 * error value, an unsupported network a thrown Fault.
 */
#include "aggregator/client.h"

#include <gtest/gtest.h>

#include "base/fault.h"
#include "wire.h"

namespace twa::aggregator {
namespace {

using testing::TempDir;
using testing::UdpListener;
using testing::UnixListener;

// "auto" goes by the address: host and port give a packet client, a path gives a stream one. No
// listener is started for "[::1]:8125" or the path, so creation must not need a peer. The dummy
// address wins even over a bogus network.
TEST(NewClient, ChoosesByNetworkAndAddress) {
  UdpListener l;
  struct Case {
    std::string network, addr;
    bool packet;
    std::string addrText;
  } cases[] = {
      {"udp", l.Addr(), true, l.Addr()},
      {"udp4", l.Addr(), true, l.Addr()},
      {"auto", l.Addr(), true, l.Addr()},
      {"udp6", "[::1]:8125", true, "[::1]:8125"},
      {"auto", "/run/aggr.sock", false, "/run/aggr.sock"},
      {"unix", "/run/aggr.sock", false, "/run/aggr.sock"},
      {"udp", "STA_test_dummy", true, "dummy"},
      {"bogus", "STA_test_dummy", true, "dummy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.addr);
    auto cl = NewClient(c.network, c.addr);
    ASSERT_TRUE(cl.has_value()) << cl.error().Message();
    EXPECT_EQ((*cl)->IsPacketOriented(), c.packet);
    EXPECT_EQ((*cl)->Addr(), c.addrText);
  }
}

TEST(NewClient, Errors) {
  struct Case {
    std::string network, addr, want;
  } cases[] = {
      {"udp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"auto", "::1:8125", "address ::1:8125: missing port in address"},
      {"udp", "127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
      {"udp", "127.0.0.1:notaport", "lookup 127.0.0.1:notaport: "},
      {"udp4", "[::1]:8125", "lookup [::1]:8125: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.addr);
    auto cl = NewClient(c.network, c.addr);
    ASSERT_FALSE(cl.has_value());
    // Only the start is compared, because the cause that follows "lookup ...: " is not pinned down
    // here.
    EXPECT_EQ(cl.error().Message().substr(0, c.want.size()), c.want);
  }
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unsupported network type: tcp");
  }
}

TEST(UdpClient, EachWriteIsOneDatagram) {
  UdpListener l;
  auto c = NewClient("udp", l.Addr());
  ASSERT_TRUE(c.has_value());
  // The empty string must arrive too, as a datagram of its own.
  for (std::string msg : {"hello", "", "a\nb\n"}) {
    auto w = (*c)->Write(msg);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, static_cast<int64_t>(msg.size()));
    EXPECT_EQ(l.Recv(), msg);
  }
  (*c)->Reset();  // no effect on a datagram socket
  EXPECT_FALSE((*c)->Write("x").err);
  EXPECT_EQ(l.Recv(), "x");
  EXPECT_FALSE((*c)->Close());
  EXPECT_TRUE((*c)->Write("y").err);
}

TEST(UdpClient, EmptyHostMeansThisMachine) {
  UdpListener l;
  // Keeps the colon, so the address is a port with nothing before it.
  auto port = l.Addr().substr(l.Addr().find(':'));
  auto c = NewClient("udp4", port);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_FALSE((*c)->Write("local").err);
  EXPECT_EQ(l.Recv(), "local");
}

TEST(UnixClient, ConnectsLazilyAndAgainAfterLoss) {
  TempDir dir;
  std::string path = dir.Path() + "/aggr.sock";
  auto c = NewClient("auto", path);
  ASSERT_TRUE(c.has_value());
  // The client exists before the socket does; this failure must not stop the next write from
  // connecting.
  auto w = (*c)->Write("early");
  EXPECT_EQ(w.err.Message(), "UnixClient.Write: cannot connect");

  UnixListener l(path);
  w = (*c)->Write("one");
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 3);
  EXPECT_EQ(l.ReadAtLeast(3), "one");
  EXPECT_EQ(l.Accepted(), 1);

  (*c)->Reset();
  EXPECT_FALSE((*c)->Write("two").err);
  // The listener's data runs on across connections, while Accepted shows that Reset forced a
  // second one.
  EXPECT_EQ(l.ReadAtLeast(6), "onetwo");
  EXPECT_EQ(l.Accepted(), 2);

  // The peer goes away: writes fail until the client reconnects by itself.
  l.Hangup();
  bool failed = false;
  // Writes may still succeed for a while after the peer has gone, hence the repeated tries.
  for (int i = 0; i < 100 && !failed; ++i) failed = static_cast<bool>((*c)->Write("lost").err);
  EXPECT_TRUE(failed);
  EXPECT_FALSE((*c)->Write("three").err);
  // Eleven bytes are "onetwo" plus "three"; a search is used because some "lost" may have come in
  // between.
  EXPECT_NE(l.ReadAtLeast(11).find("three"), std::string::npos);
  EXPECT_EQ(l.Accepted(), 3);

  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ((*c)->Addr(), "<nil>");
  EXPECT_EQ((*c)->Write("x").err.Message(), "UnixClient.Write: closed");
  // Closing twice is no error.
  EXPECT_FALSE((*c)->Close());
}

TEST(DummyClient, RecordsWritesWithLineFeeds) {
  DummyRecord() = "stale";
  auto c = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(c.has_value());
  // Creating the client clears what an earlier test recorded.
  EXPECT_EQ(DummyRecord(), "");
  // The count leaves out the line feed that the record adds.
  EXPECT_EQ((*c)->Write("a b c").n, 5);
  (*c)->Write("");
  (*c)->Write("d e f\n");
  // The empty write left no line, and text already ending in a line feed got no second one.
  EXPECT_EQ(DummyRecord(), "a b c\nd e f\n");
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace twa::aggregator
