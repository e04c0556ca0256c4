/*
 * Covers how the capture agent waits for its captures to end and what it does when no traffic has
 * been seen. In the first part plain Signals play the captures, and a callback counts the requests
 * to stop. In the second, NoTrafficAction returns a callable that the test runs at once; the
 * effects are read from the log of a fake API and from the "Pcap" checkin state. The API server is
 * shared by the whole suite, so SetUp resets its log and routes before each test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "api/agentcheckin.h"
#include "app/internal/run.h"
#include "checkin/checkin.h"
#include "testpeers.h"

namespace twa::app::snifferagent {
namespace {

using namespace std::chrono_literals;

TEST(WaitForCaptures, EndedCapturesNeedNoStop) {
  auto a = std::make_shared<Signal>(), b = std::make_shared<Signal>();
  a->Close();
  b->Close();
  int stops = 0;
  // A closed Signal means the capture has ended, so the wait returns without calling the stop
  // function.
  WaitForCaptures({a, b}, 10ms, [&] { ++stops; });
  EXPECT_EQ(stops, 0);
}

// The last device's end stopped every registered capture; one that started
// after that keeps running until it is told again.
TEST(WaitForCaptures, StopsAgainACaptureThatStartedLate) {
  auto early = std::make_shared<Signal>(), late = std::make_shared<Signal>();
  early->Close();
  int stops = 0;
  // The callback runs again while a signal is still open: the first call changes nothing, the
  // second closes late and so ends the wait.
  WaitForCaptures({early, late}, 10ms, [&] {
    if (++stops == 2) late->Close();
  });
  EXPECT_EQ(stops, 2);
}

}  // namespace
}  // namespace twa::app::snifferagent

namespace twa::app::snifferagent {
namespace {

// The fake API over plain HTTP.
class NoTraffic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testpeers::TempDir();
    api_ = new testpeers::FakeApi();
    ASSERT_TRUE(api_->Start(dir_->Path(), nullptr));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, because the API was started in this directory.
    delete api_;
    delete dir_;
  }
  void SetUp() override {
    api_->ClearLog();
    // Drops routes set by an earlier test, such as a forced status 500.
    api_->SetRoutes("{}");
    client_ = api::NewClient("tok");
    client_->BaseURL = "http://127.0.0.1:" + std::to_string(api_->Port()) + "/api";
    agentcheckin::Setup("de-ravaz-uziva", "1.9.183", "build x", client_);
    // Begins each test with "Pcap" in the started state, so a later change comes from the action
    // under test.
    state_ = checkin::StartWithTimeout("Pcap", Duration::zero());
  }
  std::vector<nlohmann::json> Requests() {
    std::vector<nlohmann::json> out;
    for (const auto& l : api_->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<checkin::State> state_;
  static inline testpeers::TempDir* dir_ = nullptr;
  static inline testpeers::FakeApi* api_ = nullptr;
};

TEST_F(NoTraffic, EventThenPcapInErrorThenCheckin) {
  // The last argument is the dry-run switch; the trailing parentheses run the returned action.
  NoTrafficAction(client_, state_, 7, "de-ravaz-uziva", false)();
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/v2/events");
  const auto& e = reqs[0]["json"];
  EXPECT_EQ(e["type"], "No TCP Captured");
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["host"], 7);
  EXPECT_EQ(e["message"],
            "de-ravaz-uziva has not sniffed traffic for the past 61 minutes; restarting");
  EXPECT_EQ(reqs[1]["path"], "/api/v2/hosts/7/agents/de-ravaz-uziva/checkin");
  auto pcap = checkin::Lookup("Pcap");
  ASSERT_TRUE(pcap);
  EXPECT_EQ(pcap->Status, checkin::kError);
  // The state carries the uuid of the event just posted, which ties the error to that event.
  EXPECT_EQ(pcap->Event, e["uuid"].get<std::string>());
}

TEST_F(NoTraffic, AnEventThatFailedIsNamedByNothing) {
  api_->SetRoutes(R"({"/api/v2/events": {"status": 500}})");
  NoTrafficAction(client_, state_, 7, "de-ravaz-uziva", false)();
  auto pcap = checkin::Lookup("Pcap");
  ASSERT_TRUE(pcap);
  EXPECT_EQ(pcap->Status, checkin::kError);
  // The capture is still marked as failed, but without a uuid the API never accepted.
  EXPECT_EQ(pcap->Event, "");
}

TEST_F(NoTraffic, ADryRunOnlyWatches) {
  NoTrafficAction(client_, state_, 7, "de-ravaz-uziva", true)();
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(checkin::Lookup("Pcap")->Status, checkin::kStarted);
}

}  // namespace
}  // namespace twa::app::snifferagent
