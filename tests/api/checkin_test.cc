/*
 * Checks when an agent checks in, what it sends and what it logs. The schedule tests recompute the
 * MD5-based times independently, and the loop test feeds SendLoop a prepared series of ticks and a
 * scripted clock, so minutes pass without waiting. The other tests send to the fixture's API peer
 * and read back the recorded requests or the captured log. Setup has to come before Send or
 * SendLoop, as these get the agent's name, version and client from it.
 */
#include "api/agentcheckin.h"

#include <openssl/evp.h>

#include <thread>

#include "checkin/checkin.h"
#include "fixture.h"

namespace twa::agentcheckin {
namespace {

using api::ApiTest;
using api::CaptureSink;
using api::json;

// Hashes x as four big-endian bytes and reads the first four digest bytes the same way, so the
// result does not depend on the machine's byte order.
uint32_t Md5First4(uint32_t x) {
  unsigned char in[4] = {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                         static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in, 4, d, &n, EVP_md5(), nullptr);
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

TEST(CheckinSchedule, SeedAndNextTime) {
  // MD5("tok:42") bytes 4..7, computed independently.
  std::string text = "tok:42";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  uint32_t seed = (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
  EXPECT_EQ(Seed("tok", 42), seed);
  EXPECT_NE(Seed("tok", 43), seed);

  const uint32_t m = 1700000040;  // a multiple of 60
  ASSERT_EQ(m % 60, 0u);
  // All three times round up to the same minute m, and a time already on the minute stays there.
  // The digest of m + seed then adds 0 to 59 seconds.
  for (uint32_t now : {m - 25, m - 59, m}) {
    SCOPED_TRACE(now);
    telemetry::Ts next = NextCheckin(telemetry::Ts(now), seed);
    EXPECT_EQ(next.sec, m + Md5First4(m + seed) % 60);
  }
  // One second past the minute moves on to m + 60, and the offset is drawn anew from that minute,
  // so check-ins are not exactly 60 seconds apart.
  EXPECT_EQ(NextCheckin(telemetry::Ts(m + 1), seed).sec, m + 60 + Md5First4(m + 60 + seed) % 60);
}

// The result is what follows the last space, but only if something stands before that space; a
// single word or a leading space gives an empty string.
TEST(CheckinSchedule, Sha) {
  EXPECT_EQ(ShaOf("1.9.183 2024-01-31 abc123"), "abc123");
  EXPECT_EQ(ShaOf("x abc"), "abc");
  EXPECT_EQ(ShaOf("abc"), "");
  EXPECT_EQ(ShaOf(" abc"), "");
  EXPECT_EQ(ShaOf(""), "");
}

class CheckinTest : public ApiTest {};

TEST_F(CheckinTest, LoopChecksInOnFirstTickThenOncePerMinute) {
  agentcheckin::Setup("de-ravaz-uziva", "1.9.183", "build 2024 cafe01", client_);
  checkin::Update("capture-test", "OK", "");
  const uint32_t t0 = 1700000005;
  uint32_t seed = Seed("tok123", 9);
  telemetry::Ts next = NextCheckin(telemetry::Ts(t0), seed);
  polytick::TickChan ticks(8);
  auto at = [](uint32_t s) { return polytick::Tick(std::chrono::seconds(s)); };
  // The next minute starts at 1700000040, 35 seconds after t0, so these ticks are in rising order.
  // All five fit the channel's capacity of 8 and are queued before the loop starts; closing the
  // channel is what makes SendLoop return.
  for (uint32_t s : {t0, t0 + 1, next.sec - 1, next.sec, next.sec + 1}) ticks.Send(at(s));
  ticks.Close();
  // The clock reads the second of the tick that caused the check-in.
  std::vector<uint32_t> sendTimes = {t0, next.sec};
  size_t calls = 0;
  // The clock hands out one entry per call and repeats the last one if it is asked again.
  SendLoop("tok123", 9, ticks, [&] { return telemetry::Ts(sendTimes[std::min(calls++, sendTimes.size() - 1)]); });
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["path"], "/v2/hosts/9/agents/de-ravaz-uziva/checkin");
    EXPECT_EQ(r["json"]["version"], "1.9.183");
    EXPECT_EQ(r["json"]["sha"], "cafe01");
    EXPECT_EQ(r["json"]["pid"], getpid());
    bool found = false;
    // Looked up by name because other tasks may be registered in the same process.
    for (const auto& t : r["json"]["tasks"])
      if (t["name"] == "capture-test") found = t["status"] == "OK";
    EXPECT_TRUE(found);
  }
}

TEST_F(CheckinTest, SendLogsOutcome) {
  agentcheckin::Setup("ag", "1", "", client_);
  CaptureSink sink;
  Send(1);
  EXPECT_NE(sink.Text().find("checkin OK"), std::string::npos) << sink.Text();
  api_->SetRoutes(R"({"*": {"status": 503}})");
  Send(1);
  EXPECT_NE(sink.Text().find("checkin failed: HTTP Status Code: 503 Service Unavailable"), std::string::npos)
      << sink.Text();
  // A 202 is no error to the client, yet anything but 200 is logged as a failed check-in. The
  // number shows twice because the status text contains the code as well.
  api_->SetRoutes(R"({"*": {"status": 202}})");
  Send(1);
  EXPECT_NE(sink.Text().find("checkin failed with http status 202 202 Accepted"), std::string::npos) << sink.Text();
}

TEST_F(CheckinTest, StartupAndShutdownEvents) {
  CaptureSink sink;
  SendStartupEvent(*client_, 77, "de-ravaz-uziva", "1.9.183");
  SendShutdownEvent(*client_, 77, "received signal terminated");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json& s = reqs[0]["json"];
  EXPECT_EQ(reqs[0]["path"], "/v2/events");
  EXPECT_EQ(s["type"], "Agent Startup");
  EXPECT_EQ(s["level"], "info");
  EXPECT_EQ(s["group"], "system");
  EXPECT_EQ(s["host"], 77);
  EXPECT_EQ(s["message"], "de-ravaz-uziva starting version 1.9.183");
  EXPECT_EQ(s["uuid"].get<std::string>().size(), 32u);
  EXPECT_NEAR(s["start"].get<double>(), static_cast<double>(telemetry::Now().sec), 5);
  const json& d = reqs[1]["json"];
  EXPECT_EQ(d["type"], "Agent Shutdown");
  EXPECT_EQ(d["message"], "received signal terminated");
  EXPECT_NE(d["uuid"], s["uuid"]);
  EXPECT_NE(sink.Text().find("sent agent startup event to API"), std::string::npos);
  EXPECT_NE(sink.Text().find("sending shutdown event"), std::string::npos);

  // With the API failing, both calls only write to the log; neither reports the failure to its
  // caller.
  api_->SetRoutes(R"({"*": {"status": 500}})");
  SendStartupEvent(*client_, 77, "a", "1");
  SendShutdownEvent(*client_, 77, "bye");
  EXPECT_NE(sink.Text().find("could not send agent startup event to API"), std::string::npos);
  EXPECT_NE(sink.Text().find("could not send shutdown event: HTTP Status Code: 500"), std::string::npos)
      << sink.Text();
}

}  // namespace
}  // namespace twa::agentcheckin
