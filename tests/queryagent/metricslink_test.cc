// The metrics-agent link against a real peer: metricspeer/main.go, built with
// the Go tool chain and using the standard encoding/gob.
#include "queryagent/metricslink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "testutil/hex.h"
#include "testutil/log_capture.h"
#include "xnet/testpeers.h"

namespace twa::queryagent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testpeers::TempDir;

using testutil::Hex;

// An unknown name gives an empty string, so a test can poll before the link has checked in for the
// first time.
std::string Status(const std::string& name) {
  auto e = checkin::Lookup(name);
  return e ? e->Status : "";
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Checks once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

// The Go peer, built once for the whole suite.
class GoPeer {
 public:
  // The path lives in a function-local static: Build sets it once and each peer started later
  // reads it.
  static std::string& Binary() {
    static std::string path;
    return path;
  }
  // Returns an empty string on success, otherwise the reason, which SetUp reports in each test.
  static std::string Build(const std::string& dir) {
    std::string go = TWA_GO;
    // CMake stores a value ending in NOTFOUND when it cannot find a program.
    if (go.empty() || go.find("NOTFOUND") != std::string::npos)
      return "no Go tool chain (golang-go): run ./dev.sh deps";
    std::string out = dir + "/metricspeer";
    // Cache, GOPATH and HOME all lie in the temporary directory and the module proxy is off, so
    // the build needs no network and leaves the user's own Go directories alone. Module mode is
    // off because a single file is built without a go.mod.
    std::string cmd = "cd " + dir + " && env GOCACHE=" + dir + "/gocache GOPATH=" + dir +
                      "/gopath HOME=" + dir + " GOPROXY=off GO111MODULE=off GOFLAGS= " + go +
                      " build -o " + out + " " + testpeers::SourceDir() +
                      "/tests/queryagent/metricspeer/main.go 2>" + dir + "/build.log";
    if (std::system(cmd.c_str()) != 0)
      return "go build failed: " + testpeers::ReadFile(dir + "/build.log");
    Binary() = out;
    return "";
  }

  // records: the JSON list of MetricAgentData the peer writes on every connection.
  GoPeer(const std::string& dir, const std::string& socket, const std::string& records,
         bool asNobody = false)
      : out_(dir + "/events-" + std::to_string(++count_)) {
    std::string recordsFile = out_ + ".records";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the peer starts.
    std::ofstream(recordsFile) << records;
    std::vector<std::string> argv;
    // Switching to another user needs root, so tests that ask for this must check for it first.
    if (asNobody) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    for (const auto& a : {Binary(), std::string("-socket"), socket, std::string("-out"), out_,
                          std::string("-records"), recordsFile})
      argv.push_back(a);
    proc_.Start(argv);
  }
  // Waits for the peer's own report that it listens, so the link does not try to connect too
  // early.
  bool Listening() {
    return Eventually([&] { return !Events("listening").empty(); });
  }
  void Kill() { proc_.Stop(); }
  // Reads the whole file anew on each call, since the peer keeps adding to it; an empty kind
  // returns the events of all kinds.
  std::vector<json> Events(const std::string& kind = "") {
    std::vector<json> out;
    std::ifstream f(out_);
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty()) continue;
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // a line being written
      if (kind.empty() || j["event"] == kind) out.push_back(j);
    }
    return out;
  }
  bool WaitEvents(const std::string& kind, size_t n) {
    return Eventually([&] { return Events(kind).size() >= n; });
  }

 private:
  static inline int count_ = 0;
  std::string out_;
  testpeers::Process proc_;
};

class MetricsLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    buildDir_ = new TempDir;
    // The peer may run as nobody and must still be able to reach and execute the binary in here.
    chmod(buildDir_->Path().c_str(), 0755);
    buildError_ = GoPeer::Build(buildDir_->Path());
  }
  static void TearDownTestSuite() {
    delete buildDir_;
    buildDir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(buildError_, "");
    // The peer may run as nobody: let it make the link's directory.
    chmod(dir_.Path().c_str(), 0777);
  }
  void TearDown() override {
    // After WaitEnd has joined the thread there is nothing left to stop. Otherwise both the stop
    // and the closed queue tell the link to end, and its completion value is taken before the
    // join, as in WaitEnd.
    if (link_.joinable()) {
      stop_.Close();
      samples_.Close();
      done_.Recv();
      link_.join();
    }
  }

  std::string Socket() const { return dir_.Path() + "/queryagent_12/ipc"; }

  // The link's threads log until TearDown has ended the link: the capture
  // must outlive them, so the fixture owns it.
  testutil::LogCapture& CaptureLogs(int level) {
    logs_ = std::make_unique<testutil::LogCapture>(level);
    return *logs_;
  }

  // ConnectToMetrics on a thread of its own, as the agent's run starts it.
  void StartLink(bool withSamples = true, bool withConninfo = true) {
    // The flags are captured by value because the thread may run after StartLink has returned.
    link_ = std::thread([=, this] {
      ConnectToMetrics(withSamples ? &samples_ : nullptr, done_, dir_.Path(), 12, "queryagent",
                       withConninfo ? &conninfo_ : nullptr, &stop_);
    });
  }
  // The completion value, then the link's thread.
  bool WaitEnd() {
    bool timedOut = false;
    // The time limit turns a link that does not end into a failed test instead of a hang.
    done_.RecvUntil(std::chrono::steady_clock::now() + 20s, &timedOut);
    if (timedOut) return false;
    link_.join();
    return true;
  }

  static inline TempDir* buildDir_ = nullptr;
  static inline std::string buildError_;
  TempDir dir_;
  QuerySampleQueue samples_{102};
  // With no buffer, a record waits until the test receives it.
  ConninfoQueue conninfo_{0};
  Signal done_;
  LinkStop stop_;
  std::thread link_;
  std::unique_ptr<testutil::LogCapture> logs_;
};

// Sets the fields to values other than zero, because gob leaves zero fields out. Several strings
// hold bytes that plain text handling would damage, and one rule message and one Internal value
// are empty, to test emptiness inside a list and a map.
api::QuerySample FullSample() {
  api::QuerySample s;
  // Above the largest signed 64-bit value, so a signed conversion on the way would show.
  s.Query = 0xfedcba9876543210ULL;
  s.Database = "0";
  s.User = "us\xc3\xa9r";
  s.Origin = "127.0.0.1:51234";
  s.ApplicationName = "redis-cli";
  s.Host = 12;
  s.Ts = 1700000123;
  s.Latency = 0.000123456;
  // The explicit length keeps the NUL in the middle, where a plain C string would end. The 11
  // bytes are the ten written ones and the literal's closing NUL.
  s.Text = std::string("set k\0\xff\xfe v", 11);
  s.Truncated = true;
  s.SampleError = "ERR wrong number of arguments";
  s.SampleWarnings = 7;
  s.Plan = json{{"steps", json::array({1, 2})}};
  s.FailedRules = {{"rule-1", "too slow"}, {"rule-2", ""}};
  s.ExplainErr = api::ExplainError{-3, "E3", "explain failed"};
  s.ConnectionId = "conn-42";
  s.Internal = {{"k1", std::string("\0\x01", 2)}, {"k2", ""}};
  s.TextEmptyReason = "why";
  return s;
}

TEST_F(MetricsLink, EveryFieldBothWays) {
  std::string records = R"([{"Type":1,"Name":"role","Value":"master"},
                            {"Type":0,"Name":"zero","Value":"dropped"},
                            {"Type":2,"Name":"version","Value":"7.0.15","Extra":true}])";
  GoPeer peer(dir_.Path(), Socket(), records);
  ASSERT_TRUE(peer.Listening());
  StartLink();
  // Sent right after the full sample, so a field wrongly carried over from that one would show in
  // this one.
  api::QuerySample zero;
  zero.Query = 1;
  samples_.Send(FullSample());
  samples_.Send(zero);
  ASSERT_TRUE(peer.WaitEvents("sample", 2));
  auto got = peer.Events("sample");
  ASSERT_EQ(got.size(), 2u);
  const json& a = got[0];
  api::QuerySample s = FullSample();
  // The peer reports identifiers as decimal strings, since many JSON readers lose digits above
  // 2^53, and strings as hex, since JSON text cannot hold arbitrary bytes.
  EXPECT_EQ(a["Query"], std::to_string(s.Query));
  EXPECT_EQ(a["Database"], Hex(s.Database));
  EXPECT_EQ(a["User"], Hex(s.User));
  EXPECT_EQ(a["Origin"], Hex(s.Origin));
  EXPECT_EQ(a["ApplicationName"], Hex(s.ApplicationName));
  EXPECT_EQ(a["Host"], "12");
  EXPECT_EQ(a["Ts"], s.Ts);
  // Compared without a tolerance, because gob carries a double bit for bit.
  EXPECT_EQ(a["Latency"].get<double>(), s.Latency);
  EXPECT_EQ(a["Text"], Hex(s.Text));
  EXPECT_EQ(a["Truncated"], true);
  EXPECT_EQ(a["SampleError"], Hex(s.SampleError));
  EXPECT_EQ(a["SampleWarnings"], 7);
  // The plan travels as its JSON text, not as a nested structure.
  EXPECT_EQ(a["PlanType"], "string");
  EXPECT_EQ(a["Plan"], Hex(s.Plan->dump()));
  ASSERT_EQ(a["FailedRules"].size(), 2u);
  EXPECT_EQ(a["FailedRules"][0]["Id"], Hex("rule-1"));
  EXPECT_EQ(a["FailedRules"][0]["Message"], Hex("too slow"));
  EXPECT_EQ(a["FailedRules"][1]["Id"], Hex("rule-2"));
  EXPECT_EQ(a["FailedRules"][1]["Message"], "");
  EXPECT_EQ(a["ExplainError"]["Code"], -3);
  EXPECT_EQ(a["ExplainError"]["CodeStr"], Hex("E3"));
  EXPECT_EQ(a["ExplainError"]["Message"], Hex("explain failed"));
  EXPECT_EQ(a["ConnectionId"], Hex("conn-42"));
  EXPECT_EQ(a["Internal"], (json{{Hex("k1"), "0001"}, {Hex("k2"), ""}}));
  EXPECT_EQ(a["TextEmptyReason"], Hex("why"));

  // Zero fields are left out and arrive as Go's zero values.
  const json& b = got[1];
  EXPECT_EQ(b["Query"], "1");
  EXPECT_EQ(b["Database"], "");
  EXPECT_EQ(b["Host"], "0");
  EXPECT_EQ(b["Latency"], 0);
  // An empty byte slice is not sent, so the Go side sees nil.
  EXPECT_EQ(b["TextNil"], true);
  EXPECT_EQ(b["Truncated"], false);
  EXPECT_EQ(b["PlanType"], "<nil>");
  EXPECT_TRUE(b["FailedRules"].empty());
  EXPECT_TRUE(b["ExplainError"].is_null());
  EXPECT_TRUE(b["Internal"].empty());

  // Records of Type 0 are read and dropped; the wider struct matches by name.
  auto r1 = conninfo_.Recv();
  auto r2 = conninfo_.Recv();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->Type, 1);
  EXPECT_EQ(r1->Name, "role");
  EXPECT_EQ(r1->Value, "master");
  EXPECT_EQ(r2->Type, 2);
  EXPECT_EQ(r2->Name, "version");
  EXPECT_EQ(r2->Value, "7.0.15");
  EXPECT_TRUE(Eventually([] { return Status("collectServerVars") == "OK"; }));
  EXPECT_EQ(Status("forwardSamples"), "OK");
  EXPECT_EQ(Status("connectToMetrics"), "OK");
  // Samples and server records share one connection, one in each direction.
  ASSERT_EQ(peer.Events("conn").size(), 1u);
}

TEST_F(MetricsLink, ReconnectsAfterThePeerRestarts) {
  testutil::LogCapture& logs = CaptureLogs(log::WARN);
  auto peer = std::make_unique<GoPeer>(dir_.Path(), Socket(), "[]");
  ASSERT_TRUE(peer->Listening());
  StartLink();
  api::QuerySample a;
  a.Query = 100;
  samples_.Send(a);
  ASSERT_TRUE(peer->WaitEvents("sample", 1));

  peer->Kill();
  // The next sample must wait for this: written to the connection while it was breaking, it would
  // be lost.
  ASSERT_TRUE(Eventually([] { return Status("connectToMetrics") == "Error"; }));
  EXPECT_GE(logs.Count("error reading server vars: EOF"), 1);
  api::QuerySample b;
  b.Query = 200;
  // No peer is running, so the sample stays queued until the link has connected again.
  samples_.Send(b);

  // Both streams start anew on the new connection: the peer needs the type
  // descriptions again, and reads what this side writes.
  auto again = std::make_unique<GoPeer>(dir_.Path(), Socket(),
                                        R"([{"Type":3,"Name":"after","Value":"restart"}])");
  ASSERT_TRUE(again->Listening());
  ASSERT_TRUE(again->WaitEvents("sample", 1));
  // Each peer writes its own event file, so entry 0 is the first sample on the new connection; 100
  // was not sent again.
  EXPECT_EQ(again->Events("sample")[0]["Query"], "200");
  auto r = conninfo_.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "after");
  EXPECT_TRUE(Eventually([] { return Status("connectToMetrics") == "OK"; }));
}

TEST_F(MetricsLink, StopEndsTheLink) {
  GoPeer peer(dir_.Path(), Socket(), "[]");
  ASSERT_TRUE(peer.Listening());
  StartLink();
  api::QuerySample a;
  a.Query = 5;
  samples_.Send(a);
  ASSERT_TRUE(peer.WaitEvents("sample", 1));
  // Makes sure the stop reaches a link that has already published it. The opposite order has its
  // own test below.
  ASSERT_TRUE(Eventually([&] { return stop_.Published(); }));
  stop_.Close();
  ASSERT_TRUE(WaitEnd());
  ASSERT_TRUE(peer.WaitEvents("end", 1));
  // The peer must see an orderly end of stream, not a message cut off in the middle.
  EXPECT_EQ(peer.Events("end")[0]["err"], "EOF");
  EXPECT_TRUE(Eventually([] { return Status("connectToMetrics") == "ExitedOK"; }));
  EXPECT_EQ(Status("forwardSamples"), "ExitedOK");
  EXPECT_EQ(Status("collectServerVars"), "Exited");
}

TEST_F(MetricsLink, ClosingTheSampleQueueEndsTheLink) {
  GoPeer peer(dir_.Path(), Socket(), "[]");
  ASSERT_TRUE(peer.Listening());
  StartLink();
  // The forwarder shows Warn before it has sent its first sample, so this waits until it is
  // running.
  ASSERT_TRUE(Eventually([] { return Status("forwardSamples") == "Warn"; }));
  for (uint64_t q = 1; q <= 3; ++q) {
    api::QuerySample s;
    s.Query = q;
    samples_.Send(s);
  }
  samples_.Close();
  ASSERT_TRUE(WaitEnd());
  // What was queued before the close still went out.
  ASSERT_TRUE(peer.WaitEvents("sample", 3));
  EXPECT_EQ(peer.Events("sample")[2]["Query"], "3");
  EXPECT_TRUE(peer.WaitEvents("end", 1));
}

TEST_F(MetricsLink, WithoutSamplesOnlyServerRecordsAreRead) {
  GoPeer peer(dir_.Path(), Socket(), R"([{"Type":9,"Name":"n","Value":"v"}])");
  ASSERT_TRUE(peer.Listening());
  StartLink(/*withSamples=*/false);
  auto r = conninfo_.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, 9);
  // The link has no sample queue here whose closing could end it, so the stop has to.
  stop_.Close();
  ASSERT_TRUE(WaitEnd());
  EXPECT_TRUE(peer.Events("sample").empty());
}

TEST_F(MetricsLink, StopBeforeTheLinkPublishedIt) {
  // Closed before the link exists: the request must be remembered, or WaitEnd would run into its
  // time limit, as no peer is listening either.
  stop_.Close();
  StartLink();
  ASSERT_TRUE(WaitEnd());
  EXPECT_TRUE(stop_.Published());
}

TEST_F(MetricsLink, RefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as nobody";
  testutil::LogCapture& logs = CaptureLogs(log::WARN);
  GoPeer peer(dir_.Path(), Socket(), R"([{"Type":1,"Name":"x","Value":"y"}])",
              /*asNobody=*/true);
  ASSERT_TRUE(peer.Listening());
  // Confirms that the peer really runs as another user; otherwise the refusal below would prove
  // nothing.
  EXPECT_NE(peer.Events("listening")[0]["uid"], 0);
  StartLink();
  api::QuerySample a;
  a.Query = 7;
  a.Text = "AUTH secret";
  samples_.Send(a);
  ASSERT_TRUE(peer.WaitEvents("end", 1));
  ASSERT_TRUE(Eventually([&] { return logs.Count("refusing the listener on " + Socket()) >= 1; }));
  EXPECT_EQ(Status("connectToMetrics"), "Error");
  // Gives a sample sent by mistake time to reach the peer's file before the checks that nothing
  // arrived.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(peer.Events("sample").empty());
  EXPECT_EQ(samples_.Len(), 1u) << "the sample waits for a peer this agent talks to";
  EXPECT_EQ(logs.Count("refusing the listener on " + Socket()), 1);
}

// The path is normalised as text: a trailing slash is not doubled and "x/.." disappears. An empty
// directory gives a relative path, not one under the root.
TEST(MetricsLinkName, Paths) {
  EXPECT_EQ(MetricsLinkName("/var/run/tarnwell", "queryagent", 12),
            "/var/run/tarnwell/queryagent_12/ipc");
  EXPECT_EQ(MetricsLinkName("/run/", "tw-redis-metrics", 7), "/run/tw-redis-metrics_7/ipc");
  EXPECT_EQ(MetricsLinkName("/run/x/../y", "m", 0), "/run/y/m_0/ipc");
  EXPECT_EQ(MetricsLinkName("", "m", 1), "m_1/ipc");
}

// The handlers on one end of a socket pair.
struct Pair {
  int theirs = -1;
  std::shared_ptr<xnet::PipeConn> ours;
  Pair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // This descriptor is handed to the connection object, so the destructor below closes only the
    // other end.
    ours = std::make_shared<xnet::PipeConn>(fds[0], "pair");
    theirs = fds[1];
  }
  ~Pair() {
    if (theirs >= 0) close(theirs);
  }
};

TEST(ForwardSamples, WriteErrorLosesTheSampleAndReconnects) {
  testutil::LogCapture logs(log::WARN);
  Pair p;
  close(p.theirs);
  // Marks the end as closed, so the destructor does not close a number that may have been reused
  // by then.
  p.theirs = -1;
  QuerySampleQueue samples(2);
  samples.Send(api::QuerySample{});
  xnet::multicloseChanType restart("restartActive2");
  EXPECT_EQ(forwardSamples(samples, *p.ours, restart), xnet::kCommReconnect);
  // The sample was taken from the queue before the write failed and is not put back.
  EXPECT_EQ(samples.Len(), 0u);
  EXPECT_EQ(logs.Count("error encoding sample: write pair: broken pipe"), 1);
  EXPECT_EQ(Status("forwardSamples"), "Exited");
}

TEST(CollectServerVars, GarbageEndsTheHandler) {
  testutil::LogCapture logs(log::WARN);
  Pair p;
  ConninfoQueue conninfo(4);
  // A message holding the start of a type description and nothing more.
  std::string junk = "\x04\xff\x81\x03\x01";
  // The peer's end stays open, so the error comes from the content of the message and not from the
  // end of the stream.
  ASSERT_EQ(write(p.theirs, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  xnet::multicloseChanType restart("restartActive2");
  EXPECT_EQ(collectServerVars(&conninfo, *p.ours, restart), xnet::kCommReconnect);
  EXPECT_EQ(logs.Count("error reading server vars: gob: "), 1);
  EXPECT_EQ(Status("collectServerVars"), "Exited");
  EXPECT_EQ(conninfo.Len(), 0u);
}

// A record waiting for a conninfo reader does not hold the link up.
TEST(CollectServerVars, RestartWhileARecordWaits) {
  Pair p;
  // With no buffer and no reader, the handler is stuck handing over the record until the restart
  // comes.
  ConninfoQueue conninfo(0);
  gob::Encoder enc;
  std::string buf;
  ASSERT_FALSE(enc.Encode(
      MetricAgentDataGobType(),
      gob::Value::Struct({gob::Value::Uint(1), gob::Value::String("a"), gob::Value::String("b")}),
      &buf));
  // The few bytes fit in the socket's buffer, so this returns although nobody reads yet.
  ASSERT_EQ(write(p.theirs, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  xnet::multicloseChanType restart("restartActive2");
  // The pause lets the handler read the record and start waiting first. If it ignored the restart
  // while waiting, the call below would not return.
  std::thread fire([&] {
    std::this_thread::sleep_for(100ms);
    restart.close();
  });
  EXPECT_EQ(collectServerVars(&conninfo, *p.ours, restart), xnet::kCommReconnect);
  fire.join();
}

}  // namespace
}  // namespace twa::queryagent
