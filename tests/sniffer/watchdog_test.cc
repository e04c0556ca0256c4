// The network watchdog: the bindings text it compares, the rules of one
// check (bindings changed, unresolvable, no traffic) with their counters, the
// loop with its exits (on a fake host, with a short period and an injected
// exit), and the whole watchdog in a network namespace of the test's own,
// where an address is added, a name stops resolving, or nothing is heard.
#include "sniffer/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "sniffer/fake_host.h"
#include "sniffer/filter.h"
#include "sniffer/harness.h"
#include "sniffer/recording_handler.h"
#include "testutil/log_capture.h"
#include "testutil/process.h"

namespace twa::sniffer {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using Strings = std::vector<std::string>;

TEST(ComputeCurrentBindings, Table) {
  FakeHost h;
  h.dev("eth1", {"10.0.0.6"});
  h.dev("eth0", {"10.0.0.5", "fe80::1"});
  h.dev("v6", {"2001:db8::7"});
  h.dev("down", {"10.0.0.9"}, false, false);
  h.dev("lo", {"127.0.0.1"}, true);
  struct Case {
    Strings filter;
    const char* binding;
    bool ipv6;
    const char* want;
  } cases[] = {
      // Devices in byte order (not those that are down); the loopback device
      // carries every address, also theirs.
      {{},
       "0.0.0.0:6379",
       false,
       "eth0-10.0.0.5:6379-eth1-10.0.0.6:6379-lo-10.0.0.5:6379-10.0.0.6:6379-10.0.0.9:6379-"
       "127.0.0.1:6379-"},
      {{"eth1"}, "0.0.0.0:6379", false, "eth1-10.0.0.6:6379-"},
      {{"eth1", "eth0"}, "0.0.0.0:6379", false, "eth1-10.0.0.6:6379-eth0-10.0.0.5:6379-"},
      // A specific binding stands on every device that speaks its family.
      {{}, "10.0.0.6:6379", false, "eth0-10.0.0.6:6379-eth1-10.0.0.6:6379-lo-10.0.0.6:6379-"},
      {{"eth0", "v6"}, "[::]:6380", true, "eth0-10.0.0.5:6380-v6-[2001:db8::7]:6380-"},
      // Parsed with name resolution, sorted, then matched per device.
      {{"eth1"},
       "10.0.0.9:1,10.0.0.6:6379,localhost:7",
       false,
       "eth1-10.0.0.6:6379-10.0.0.9:1-127.0.0.1:7-"},
      {{}, "not a binding", false, ""},
      {{"eth0"}, "10.0.0.5:6379,", false, ""},
      {{"nosuchdev"}, "0.0.0.0:6379", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    EXPECT_EQ(computeCurrentBindings(c.filter, c.binding, c.ipv6, &h), c.want);
  }
}

// A check-in state of its own per test.
std::shared_ptr<checkin::State> pcapState() {
  static std::atomic<int> n{0};
  return checkin::StartWithTimeout("Pcap-test-" + std::to_string(n++), Duration(0));
}

TEST(WatchdogRules, Bindings) {
  const std::string A = "eth0-10.0.0.5:6379-", B = "eth0-10.0.0.5:6379-10.0.0.7:6379-";
  const std::string changedAB =
      "Bindings ([eth0]/0.0.0.0:6379/false) changed from {" + A + "} to {" + B + "}";
  const std::string unresolvable =
      "Bindings ([eth0]/0.0.0.0:6379/false) changed from {" + A + "} to {unresolvable}";
  auto repeat = [](const std::string& s, int n) { return Strings(n, s); };
  auto cat = [](std::initializer_list<Strings> parts) {
    Strings out;
    for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::string start;
    Strings checks;
    int at;  // the check (1-based) with the message; 0: none
    std::string message;
  } cases[] = {
      {"unchanged", A, repeat(A, 20), 0, ""},
      {"changed", A, {A, A, B}, 3, changedAB},
      {"unresolvable at the 15th check", A, repeat("", 15), 15, unresolvable},
      {"unresolvable for a while, then back", A, cat({repeat("", 14), {A}, repeat("", 14)}), 0, ""},
      {"unresolvable, then back, then for good", A, cat({repeat("", 10), {A}, repeat("", 15)}), 26,
       unresolvable},
      {"unresolvable, then changed", A, {"", "", B}, 3, changedAB},
      {"never resolvable", "", repeat("", 15), 15, "Could not resolve bindings"},
      {"resolvable later, adopted silently", "", cat({repeat("", 14), repeat(A, 5)}), 0, ""},
      {"adopted, then changed", "", {"", A, A, B}, 4, changedAB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::WatchdogRules rules({"eth0"}, "0.0.0.0:6379", false, c.start, nullptr, false);
    int at = 0;
    std::string message;
    for (size_t i = 0; i < c.checks.size(); i++) {
      auto v = rules.Check(c.checks[i]);
      EXPECT_FALSE(v.noTraffic);
      if (!v.message.empty() && at == 0) {
        at = static_cast<int>(i) + 1;
        message = v.message;
        break;  // the watchdog stops checking here
      }
      // The last known bindings are kept while unresolvable.
      if (c.checks[i].empty() && !c.start.empty()) {
        EXPECT_EQ(rules.Previous(), A);
      }
    }
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(message, c.message);
  }
}

// A sniffer on a scripted source, to raise the activity flags with real
// packets: a request (with payload) from client 0, or its response.
class Traffic {
 public:
  Traffic() {
    source_ = std::make_shared<testing::ScriptedSource>();
    sniffer_ = TcpConnectionSniffer::New("watched", source_, testing::ServerBinding(),
                                         testing::RecordingHandler::Factory(rec_));
    run_ = std::thread([s = sniffer_] { s->Run(16); });
    // Registered (so that stopping all sniffers reaches it) once it has stats.
    EXPECT_TRUE(testutil::Eventually([&] { return sniffer_->GetPacketStats().has_value(); }));
    // Whatever earlier tests left behind.
    TakeRequestSeen();
    TakeResponseSeen();
  }
  ~Traffic() {
    source_->EndFeed();
    run_.join();
  }
  void Request() { feed(true); }
  void Response() { feed(false); }
  int Breaks() const { return source_->breaks_.load(); }

 private:
  void feed(bool req) {
    testing::Pkt p;
    p.req = req;
    p.seq = req ? seqReq_ : seqResp_;
    p.payload = req ? "*1\r\n$4\r\nPING\r\n" : "+PONG\r\n";
    (req ? seqReq_ : seqResp_) += static_cast<uint32_t>(p.payload.size());
    source_->Feed(p);
    ASSERT_TRUE(source_->WaitFed(++fed_));
  }
  std::shared_ptr<testing::Recorder> rec_ = std::make_shared<testing::Recorder>();
  std::shared_ptr<testing::ScriptedSource> source_;
  std::shared_ptr<TcpConnectionSniffer> sniffer_;
  std::thread run_;
  size_t fed_ = 0;
  uint32_t seqReq_ = 1, seqResp_ = 1;
};

TEST(WatchdogRules, TrafficBothWays) {
  Traffic t;
  auto state = pcapState();
  internal::WatchdogRules rules({}, "0.0.0.0:6379", false, "x", state.get(), true);
  for (int i = 0; i < 3; i++) {
    t.Request();
    t.Response();
    auto v = rules.Check("x");
    EXPECT_TRUE(v.message.empty());
    EXPECT_EQ(rules.Inactive(), 0);
    EXPECT_EQ(state->Get(), "OK");
  }
  // A silent check after traffic: counted, but the first is no error yet.
  rules.Check("x");
  EXPECT_EQ(rules.Inactive(), 1);
  EXPECT_EQ(state->Get(), "OK");
  rules.Check("x");
  EXPECT_EQ(rules.Inactive(), 2);
  EXPECT_EQ(state->Get(), "Error");
  t.Request();
  t.Response();
  rules.Check("x");
  EXPECT_EQ(rules.Inactive(), 0);
  EXPECT_EQ(state->Get(), "OK");
}

TEST(WatchdogRules, OneWayIsNoTraffic) {
  Traffic t;
  auto state = pcapState();
  internal::WatchdogRules rules({}, "0.0.0.0:6379", false, "x", state.get(), true);
  // Requests but no responses: the counter grows and the request flag, never
  // taken without a response, stays set.
  for (int i = 1; i <= 3; i++) {
    t.Request();
    rules.Check("x");
    EXPECT_EQ(rules.Inactive(), i);
  }
  EXPECT_EQ(state->Get(), "Error");
  EXPECT_TRUE(TakeRequestSeen());
  // A response alone is taken but is not traffic both ways either.
  t.Response();
  rules.Check("x");
  EXPECT_EQ(rules.Inactive(), 4);
  EXPECT_FALSE(TakeResponseSeen());
}

TEST(WatchdogRules, SixtyOneSilentChecks) {
  Traffic t;  // drains the flags
  auto state = pcapState();
  testutil::LogCapture logs(log::DEBUG);
  internal::WatchdogRules rules({}, "0.0.0.0:6379", false, "x", state.get(), true);
  for (int i = 1; i <= 60; i++) {
    auto v = rules.Check("x");
    ASSERT_TRUE(v.message.empty()) << i;
  }
  auto v = rules.Check("x");
  EXPECT_EQ(v.message, "No sniffer activity in 61 minutes, forcing agent exit");
  EXPECT_TRUE(v.noTraffic);
  EXPECT_EQ(logs.Count("Network watchdog inactivityMinutes ="), 60);
  EXPECT_TRUE(logs.Has("Network watchdog inactivityMinutes = 60\n"));
  EXPECT_EQ(state->Get(), "Error");
}

// The loop on a fake host: a few milliseconds stand for a minute, and the
// exit is recorded instead of ending the process.
struct Exit {
  std::atomic<int> calls{0};
  std::chrono::steady_clock::time_point at;
  std::mutex mu;
  // Holds the record alive for a grace thread that outlives a failed test.
  static std::function<void()> fn(std::shared_ptr<Exit> e) {
    return [e] {
      std::lock_guard lk(e->mu);
      e->at = std::chrono::steady_clock::now();
      e->calls++;
    };
  }
};

struct Loop {
  FakeHost host;
  std::shared_ptr<Signal> stop = std::make_shared<Signal>();
  std::shared_ptr<checkin::State> state = pcapState();
  std::shared_ptr<Exit> exit = std::make_shared<Exit>();
  WatchdogOptions opts;
  std::atomic<bool> returned{false};
  std::thread thread;

  Loop() {
    host.dev("eth0", {"10.0.0.5"});
    opts.period = 10ms;
    opts.quitGrace = 200ms;
    opts.changeGrace = 300ms;
    opts.exit = Exit::fn(exit);
    opts.net = &host;
  }
  void start(std::function<void()> onNoTraffic = nullptr) {
    thread = std::thread([this, onNoTraffic] {
      Watchdog({}, "0.0.0.0:6379", false, stop, state, onNoTraffic, opts);
      returned = true;
    });
  }
  ~Loop() {
    stop->Close();
    if (thread.joinable()) thread.join();
  }
};

TEST(Watchdog, AskedToQuit) {
  Traffic t;
  testutil::LogCapture logs(log::DEBUG);
  Loop w;
  w.start();
  ASSERT_TRUE(testutil::Eventually([&] { return logs.Has("Network watchdog started"); }));
  auto closed = std::chrono::steady_clock::now();
  w.stop->Close();
  ASSERT_TRUE(testutil::Eventually([&] { return w.returned.load(); }));
  EXPECT_TRUE(logs.Has("Network watchdog was asked to quit"));
  EXPECT_TRUE(testutil::Eventually([&] { return t.Breaks() >= 1; })) << "all sniffers stopped";
  EXPECT_EQ(w.exit->calls.load(), 1);
  EXPECT_GE(w.exit->at - closed, w.opts.quitGrace);
  EXPECT_FALSE(logs.Has("[WARN]"));
}

TEST(Watchdog, BindingsChange) {
  Traffic t;
  testutil::LogCapture logs(log::DEBUG);
  Loop w;
  w.start();
  ASSERT_TRUE(testutil::Eventually([&] { return logs.Has("Network watchdog started"); }));
  std::this_thread::sleep_for(50ms);  // a few quiet checks
  EXPECT_FALSE(logs.Has("[WARN]"));
  w.host.addAddr("eth0", "10.0.0.7");
  ASSERT_TRUE(testutil::Eventually([&] { return logs.Has("changed from"); })) << logs.Text();
  auto warned = std::chrono::steady_clock::now();
  EXPECT_TRUE(logs.Has("[WARN] pid[" + std::to_string(getpid()) +
                       "] Bindings ([]/0.0.0.0:6379/false) changed from {eth0-10.0.0.5:6379-} to "
                       "{eth0-10.0.0.5:6379-10.0.0.7:6379-}\n"))
      << logs.Text();
  EXPECT_TRUE(testutil::Eventually([&] { return t.Breaks() >= 1; })) << "all sniffers stopped";
  ASSERT_TRUE(testutil::Eventually([&] { return w.exit->calls.load() == 1; }));
  // Armed when the warning was written: the exit comes a grace period later.
  EXPECT_GE(w.exit->at - warned, w.opts.changeGrace - 50ms);
  // The watchdog waits for the agent's shutdown before it is done.
  EXPECT_FALSE(w.returned.load());
  EXPECT_FALSE(logs.Has("BreakLoop worked"));
  w.stop->Close();
  ASSERT_TRUE(testutil::Eventually([&] { return w.returned.load(); }));
  EXPECT_TRUE(logs.Has("BreakLoop worked"));
  EXPECT_EQ(w.exit->calls.load(), 1);
}

TEST(Watchdog, SilenceEndsTheAgent) {
  Traffic t;
  testutil::LogCapture logs(log::INFO);
  Loop w;
  w.opts.period = 2ms;
  std::atomic<int> noTraffic{0};
  auto started = std::chrono::steady_clock::now();
  w.start([&] { noTraffic++; });
  ASSERT_TRUE(testutil::Eventually([&] { return w.exit->calls.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 61 * w.opts.period);
  EXPECT_TRUE(logs.Has("No sniffer activity in 61 minutes, forcing agent exit")) << logs.Text();
  EXPECT_EQ(noTraffic.load(), 1);
  EXPECT_GE(t.Breaks(), 1);
  EXPECT_EQ(w.state->Get(), "Error");
}

TEST(Watchdog, FaultWhileArmedExitsAtOnce) {
  testutil::LogCapture logs(log::INFO);
  Loop w;
  w.opts.period = 1ms;
  w.opts.changeGrace = 60s;
  auto started = std::chrono::steady_clock::now();
  w.start([] { throw Fault("event failed"); });
  ASSERT_TRUE(testutil::Eventually([&] { return w.returned.load(); }));
  EXPECT_EQ(w.exit->calls.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(Watchdog, FaultBeforeArmedEndsTheWatchdogSilently) {
  testutil::LogCapture logs(log::INFO);
  Loop w;
  w.opts.period = 1ms;
  w.state->Exit();  // reporting on it now is a programming error
  w.start([] {});
  ASSERT_TRUE(testutil::Eventually([&] { return w.returned.load(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.exit->calls.load(), 0);
  EXPECT_FALSE(logs.Has("[WARN]")) << logs.Text();
}

// --- in a network namespace ------------------------------------------------------------

// The parent half: a namespace with lo up and a veth pair (vA 10.97.0.1, vB
// 10.97.0.2), its own hosts file (twa-wd-redis is 10.97.0.1) and a resolver
// that answers nothing from within, and this test binary run inside it
// (WatchdogInNetns below) with the scenario in its environment.
class WatchdogNetns : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!testutil::Sh("ip -V")) GTEST_SKIP() << "needs iproute2";
    ns_ = "twaW" + std::to_string(getpid());
    etc_ = "/etc/netns/" + ns_;
    ASSERT_TRUE(testutil::Sh("mkdir -p " + etc_));
    std::ofstream(etc_ + "/hosts") << "127.0.0.1 localhost\n10.97.0.1 twa-wd-redis\n";
    std::ofstream(etc_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const std::string in = "ip -n " + ns_ + " ";
    ASSERT_TRUE(testutil::Sh("ip netns add " + ns_) && testutil::Sh(in + "link set lo up") &&
                testutil::Sh(in + "link add vA type veth peer name vB") &&
                testutil::Sh(in + "link set vA up") && testutil::Sh(in + "link set vB up") &&
                testutil::Sh(in + "addr add 10.97.0.1/24 dev vA") &&
                testutil::Sh(in + "addr add 10.97.0.2/24 dev vB"))
        << "could not build the test namespace";
  }
  void TearDown() override {
    if (!ns_.empty()) testutil::Sh("ip netns del " + ns_);
    if (!etc_.empty()) testutil::Sh("rm -rf " + etc_);
  }
  std::string ns_, etc_;
};

TEST_P(WatchdogNetns, Scenario) {
  std::string out = testutil::MakeTempDir("twa-wd") + "/out.txt";
  std::string cmd = "ip netns exec " + ns_ + " env TWA_WD_NETNS=" + GetParam() + " " +
                    testutil::SelfExe() + " --gtest_filter=WatchdogInNetns.* > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(rc, 0) << ss.str();
  EXPECT_NE(ss.str().find("[  PASSED  ] 1 test"), std::string::npos) << ss.str();
  testutil::RemoveTree(out.substr(0, out.rfind('/')));
}

INSTANTIATE_TEST_SUITE_P(Watchdog, WatchdogNetns,
                         ::testing::Values("address", "unresolvable", "silence"));

// The child half, inside the namespace: the real watchdog over the real
// devices, with a live sniffer on vB to be stopped.
TEST(WatchdogInNetns, Scenario) {
  const char* scenario = std::getenv("TWA_WD_NETNS");
  if (!scenario) GTEST_SKIP() << "part of Watchdog/WatchdogNetns";
  const std::string s = scenario;
  testutil::LogCapture logs(log::INFO);

  Netdevice vB;
  vB.Name = "vB";
  vB.Binds = {{*pcap::IP::Parse("10.97.0.2"), 6379}};
  CaptureSettings settings;
  settings.bufferSize = 1 << 20;
  settings.snapLen = 65535;
  settings.timeoutMs = 10;
  settings.handlerFactory =
      testing::RecordingHandler::Factory(std::make_shared<testing::Recorder>());
  auto sniffer = NewTcpConnectionSniffer(vB, settings);
  ASSERT_TRUE(sniffer.has_value()) << sniffer.error().Message();
  std::atomic<bool> ran{false};
  std::thread run([&] {
    (*sniffer)->Run(16);
    ran = true;
  });

  auto stop = std::make_shared<Signal>();
  auto state = pcapState();
  auto exit = std::make_shared<Exit>();
  WatchdogOptions opts;
  opts.period = s == "silence" ? 20ms : s == "unresolvable" ? 100ms : 200ms;
  opts.changeGrace = 2s;
  opts.exit = Exit::fn(exit);
  std::atomic<int> noTraffic{0};
  std::function<void()> onNoTraffic;
  if (s == "silence") onNoTraffic = [&] { noTraffic++; };
  const std::string binding = s == "unresolvable" ? "twa-wd-redis:6379" : "0.0.0.0:6379";
  ASSERT_NE(computeCurrentBindings({}, binding, false), "");
  std::atomic<bool> returned{false};
  auto started = std::chrono::steady_clock::now();
  std::thread wd([&] {
    Watchdog({}, binding, false, stop, state, onNoTraffic, opts);
    returned = true;
  });
  std::this_thread::sleep_for(3 * opts.period);

  auto changed = std::chrono::steady_clock::now();
  std::string want;
  if (s == "address") {
    ASSERT_TRUE(testutil::Sh("ip addr add 10.97.0.3/24 dev vA"));
    want = "Bindings ([]/0.0.0.0:6379/false) changed from {";
  } else if (s == "unresolvable") {
    // The namespace's own hosts file, rewritten in place without the name.
    std::ofstream("/etc/hosts", std::ios::trunc) << "127.0.0.1 localhost\n";
    want = "Bindings ([]/twa-wd-redis:6379/false) changed from {";
  } else {
    want = "No sniffer activity in 61 minutes, forcing agent exit";
  }
  ASSERT_TRUE(testutil::Eventually([&] { return logs.Has(want); }, 60s)) << logs.Text();
  auto warned = std::chrono::steady_clock::now();
  if (s == "address") {
    EXPECT_TRUE(logs.Has("vA-10.97.0.1:6379-10.97.0.3:6379-")) << logs.Text();
  } else if (s == "unresolvable") {
    EXPECT_TRUE(logs.Has("} to {unresolvable}")) << logs.Text();
    // Nothing for 14 checks: the 15th check comes 14 periods after the first.
    EXPECT_GE(warned - changed, 14 * opts.period);
  } else {
    // Silence counts from the watchdog's start: its 61st check.
    EXPECT_GE(warned - started, 61 * opts.period);
    EXPECT_TRUE(testutil::Eventually([&] { return noTraffic.load() == 1; }));
    EXPECT_EQ(state->Get(), "Error");
  }
  EXPECT_TRUE(testutil::Eventually([&] { return ran.load(); }))
      << "the live sniffer was not stopped";
  ASSERT_TRUE(testutil::Eventually([&] { return exit->calls.load() == 1; }));
  EXPECT_GE(exit->at - warned, opts.changeGrace - 100ms);
  EXPECT_LT(exit->at - warned, opts.changeGrace + 10s);
  stop->Close();
  EXPECT_TRUE(testutil::Eventually([&] { return returned.load(); }));
  wd.join();
  run.join();
}

}  // namespace
}  // namespace twa::sniffer
