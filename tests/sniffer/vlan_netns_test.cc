// VLAN-tagged traffic from the kernel: two network namespaces of our own
// joined by a veth pair, with VLAN 100 on top and plain addresses beside it.
// The server side captures on its veth with the composed filter (vlan-level
// 1 or unset, vlan-id 100) and must see both the tagged and the untagged exchange,
// decoded through the tag. Needs root and iproute2; without 802.1Q in the
// kernel only the untagged half runs and the test reports a skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sniffer/filter.h"

namespace twa::sniffer {
namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs f on a thread that has joined the namespace.
void inNetns(const std::string& ns, const std::function<void()>& f) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    f();
  });
  t.join();
}

// The parameter is the vlan-level: 1 as set, or unset (the default terms).
class VlanNetns : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!sh("ip -V")) GTEST_SKIP() << "needs iproute2";
    std::string id = std::to_string(getpid());
    a_ = "twaA" + id;
    b_ = "twaB" + id;
    const std::string A = "ip -n " + a_ + " ", B = "ip -n " + b_ + " ";
    bool ok = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
              sh("ip link add vA netns " + a_ + " type veth peer name vB netns " + b_) &&
              sh(A + "link set vA up") && sh(B + "link set vB up") &&
              sh(A + "addr add 10.98.0.1/24 dev vA") && sh(B + "addr add 10.98.0.2/24 dev vB");
    ASSERT_TRUE(ok) << "could not build the test namespaces";
    // Kernels without 802.1Q support (some containers) get the untagged half only.
    vlan_ = sh(A + "link add link vA name vA.100 type vlan id 100") &&
            sh(B + "link add link vB name vB.100 type vlan id 100") &&
            sh(A + "addr add 10.99.0.1/24 dev vA.100") &&
            sh(B + "addr add 10.99.0.2/24 dev vB.100") && sh(A + "link set vA.100 up") &&
            sh(B + "link set vB.100 up");
  }
  void TearDown() override {
    if (!a_.empty()) sh("ip netns del " + a_);
    if (!b_.empty()) sh("ip netns del " + b_);
  }
  std::string a_, b_;
  bool vlan_ = false;
};

TEST_P(VlanNetns, TaggedAndUntaggedRequestsAreCaptured) {
  // Server socket and capture handle live in namespace A.
  int ls = -1;
  std::shared_ptr<pcap::Pcap> p;
  Netdevice dev;
  dev.Name = "vA";
  dev.Binds = {{*pcap::IP::Parse("10.98.0.1"), 6379}, {*pcap::IP::Parse("10.99.0.1"), 6379}};
  inNetns(a_, [&] {
    ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6379);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    listen(ls, 4);
    auto opened = CustomPcapOpenLive("vA", 1 << 20, 65535, false, 10);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    p = *opened;
  });
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Datalink(), 1);
  auto bpf = composeBPF(GetParam(), 100, 0, p->Datalink(), dev);
  ASSERT_TRUE(bpf.has_value());
  auto n = p->Setfilter(bpf->filter);
  ASSERT_TRUE(n.has_value()) << n.error().Message();

  std::set<std::string> want = {"plain"};
  if (vlan_) want.insert("tagged");
  std::mutex mu;
  std::set<std::string> payloads;
  std::thread loop([&] {
    p->LoopWithCallbackAllocless(0, [&](pcap::TcpPacket& pkt) {
      if (pkt.Dest == 6379 && !pkt.Payload.empty()) {
        std::lock_guard lk(mu);
        payloads.emplace(pkt.Payload.begin(), pkt.Payload.end());
        return payloads.size() == want.size();
      }
      return false;
    });
  });

  // Clients in namespace B: one over the VLAN, one over the plain link.
  inNetns(b_, [&] {
    for (auto [addr, msg] : {std::pair{"10.99.0.1", "tagged"}, std::pair{"10.98.0.1", "plain"}}) {
      if (!want.count(msg)) continue;
      int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(6379);
      inet_pton(AF_INET, addr, &sa.sin_addr);
      ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << addr;
      int s = accept(ls, nullptr, nullptr);
      ASSERT_EQ(write(c, msg, strlen(msg)), static_cast<ssize_t>(strlen(msg)));
      char buf[16];
      ASSERT_GT(read(s, buf, sizeof buf), 0);
      close(c);
      close(s);
    }
  });

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (payloads.size() == want.size()) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      p->BreakLoop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.join();
  p->Close();
  close(ls);
  EXPECT_EQ(payloads, want);
  if (!vlan_) GTEST_SKIP() << "no 802.1Q in this kernel: only the untagged exchange was checked";
}

INSTANTIATE_TEST_SUITE_P(Levels, VlanNetns, ::testing::Values(1, kVlanLevelUnset));

}  // namespace
}  // namespace twa::sniffer
