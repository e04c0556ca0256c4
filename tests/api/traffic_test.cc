/*
 * Drives the traffic reporter and the profiler against the fixture's fake API. The reporter runs
 * on a second thread and is stepped by the test: a tick goes in through one channel and a sample
 * comes back through another, until the tick channel is closed. A running profile is ended by
 * closing a Signal, and its uploads are read from the fixture's request log. In both cases the
 * stop has to come before the join, or the test would wait forever.
 */
#include "api/traffic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixture.h"

namespace twa::api {
namespace {

class TrafficTest : public ApiTest {};

TEST_F(TrafficTest, PointsPerTick) {
  telemetry::SampleChan samples(4);
  polytick::TickChan ticks(0);
  auto state = checkin::StartWithTimeout("GetApiTraffic", Duration(0));
  std::thread th([&] { GetApiTraffic(samples, 12, "De Ravaz", ticks, *state); });
  // One tick in, one sample out. The blocking Recv keeps the test in step with the reporter, so a
  // request made between two calls falls between two samples.
  auto tickAndTake = [&](uint32_t sec) {
    ticks.Send(polytick::Tick(std::chrono::seconds(sec)));
    return *samples.Recv();
  };
  // The name "De Ravaz" appears in point names in lower case, with the space turned into an
  // underscore.
  const std::string P = "agents.de_ravaz.api.";

  // The counters do not belong to one client, and earlier tests in the same process may have
  // raised them, so the totals below are checked relative to this snapshot.
  ClientStats base = GetStats();
  telemetry::Sample s1 = tickAndTake(1000);
  EXPECT_EQ(s1.Host, 12u);
  EXPECT_EQ(s1.Timestamp.sec, 1000u);
  EXPECT_EQ(s1.Points.at(P + "total.req_count").Value, static_cast<double>(base.requestCount));
  EXPECT_EQ(s1.Points.at(P + "total.req_count").Type, telemetry::kTypeTotal);

  ASSERT_FALSE(client_->Agents.CheckIn(1, "a", 1, "v", 0, "", 0, {}).err);
  // The size as the fake API logged it; the same number must show up in the overall total and in
  // the "hosts" group.
  uint64_t sent = Requests().back()["size"].get<uint64_t>();
  telemetry::Sample s2 = tickAndTake(1001);
  EXPECT_EQ(s2.Points.at(P + "total.bytes_sent").Value, static_cast<double>(base.bytesTotal + sent));
  EXPECT_EQ(s2.Points.at(P + "total.req_count").Value, static_cast<double>(base.requestCount + 1));
  EXPECT_EQ(s2.Points.at(P + "hosts.bytes_sent").Value, static_cast<double>(base.bytesSent["hosts"] + sent));
  EXPECT_EQ(s2.Points.at(P + "hosts.bytes_sent").Type, telemetry::kTypeTotal);
  ASSERT_TRUE(s2.Has("agents.all.api.total.bytes_sent"));
  ASSERT_TRUE(s2.Has("agents.all.api.total.req_count"));
  EXPECT_EQ(s2.Points.at("agents.all.api.total.req_count").Type, telemetry::kTypeCount);
  // Exact growth is asserted only if the process had sent nothing before this test; otherwise
  // presence and type have to do.
  if (base.requestCount == 0) {
    EXPECT_EQ(s2.Points.at("agents.all.api.total.bytes_sent").Value, static_cast<double>(sent));
    EXPECT_EQ(s2.Points.at("agents.all.api.total.req_count").Value, 1.0);
  }

  // No traffic since: the running totals stay, the growth points are gone.
  telemetry::Sample s3 = tickAndTake(1002);
  EXPECT_TRUE(s3.Has(P + "total.req_count"));
  EXPECT_TRUE(s3.Has(P + "total.bytes_sent"));
  EXPECT_TRUE(s3.Has(P + "hosts.bytes_sent"));
  EXPECT_FALSE(s3.Has("agents.all.api.total.bytes_sent"));
  EXPECT_FALSE(s3.Has("agents.all.api.total.req_count"));
  // Ends the reporter's loop. The status is looked up after the join, once GetApiTraffic has
  // returned.
  ticks.Close();
  th.join();
  EXPECT_EQ(checkin::Lookup("GetApiTraffic")->Status, "OK");
}

TEST_F(TrafficTest, ProfileOptionErrors) {
  struct Case {
    const char* option;
    const char* want;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2", "prof: option 'cpu/1s/2' isn't type/duration"},
      {"heap/x", "prof: bad duration in option 'heap/x': time: invalid duration \"x\""},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
      {"block/1m", "prof: block profiles are not available on this platform (only cpu and heap)"},
      {"mutex/1m", "prof: mutex profiles are not available on this platform (only cpu and heap)"},
      {"heap/1m", "prof: heap profiles need the tcmalloc allocator, which this build does not use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // No stop signal is passed: each of these options has to make Profile return by itself.
    EXPECT_EQ(Profile(*client_, 1, "ag", c.option).Message(), c.want);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(TrafficTest, CpuProfileIsSent) {
  Signal stop;
  // Created before the thread starts, so the announcement logged at the beginning is captured too.
  CaptureSink sink;
  Error err;
  std::thread th([&] { err = Profile(*client_, 3, "ag", "cpu/300ms", &stop); });
  // Keep a processor busy so the profile has samples.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Volatile keeps the compiler from removing the loop, which would leave the processor idle.
  volatile uint64_t x = 0;
  // Ends at the first upload; the ten-second limit turns a missing upload into a failed assertion,
  // not a hang.
  while (Requests().empty() && std::chrono::steady_clock::now() < until)
    for (int i = 0; i < 1000000; ++i) x = x + i;
  stop.Close();
  // The thread writes err, so it may be read only after this join.
  th.join();
  EXPECT_FALSE(err) << err.Message();
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v2/hosts/3/agents/ag/profiles/cpu");
  ASSERT_TRUE(reqs[0]["json"].is_string());
  EXPECT_FALSE(reqs[0]["json"].get<std::string>().empty());
  EXPECT_NE(sink.Text().find("will send cpu profile every 300ms"), std::string::npos) << sink.Text();
  EXPECT_NE(sink.Text().find("sent cpu profile"), std::string::npos) << sink.Text();
}

// The scratch directory is fresh and private: a directory planted under the
// old predictable name, with a link where the dump would go, is never used.
TEST_F(TrafficTest, CpuProfileScratchIsPrivateAndRemoved) {
  TempDir tmp;
  std::string victim = tmp.File("victim");
  WriteFile(victim, "precious\n");
  // Profile runs in this same process, so a scratch name built from the process ID would land
  // exactly on this directory.
  std::string planted = tmp.File("twa-prof-" + std::to_string(getpid()));
  std::filesystem::create_directory(planted);
  std::filesystem::create_symlink(victim, planted + "/cpu.prof");
  // Set before the thread starts, because changing the environment while another thread reads it
  // is a data race.
  setenv("TMPDIR", tmp.Path().c_str(), 1);

  Signal stop;
  Error err;
  std::thread th([&] { err = Profile(*client_, 3, "ag", "cpu/200ms", &stop); });
  // A failed assertion below returns early: the profile still ends and is
  // joined (and TMPDIR restored), so the failure is reported instead of
  // ending the whole binary.
  struct Joiner {
    Signal& stop;
    std::thread& th;
    // Runs before th is destroyed, since joiner is declared after it; destroying a joinable
    // std::thread would terminate the process. On the normal path the thread is already joined by
    // then, hence the check.
    ~Joiner() {
      stop.Close();
      if (th.joinable()) th.join();
      unsetenv("TMPDIR");
    }
  } joiner{stop, th};
  // While it runs: one scratch directory besides the planted one, mode 0700.
  auto scratch = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.Path()))
      if (e.path().filename().string().starts_with("twa-prof-") && e.path() != planted) out.push_back(e.path());
    return out;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The second upload shows that profiling went on after the first one, so the directory is
  // inspected in the middle of a run.
  while (Requests().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto dirs = scratch();
  ASSERT_EQ(dirs.size(), 1u);
  struct stat st {};
  // lstat does not follow links, so a link to a directory would fail the S_ISDIR check below.
  ASSERT_EQ(lstat(dirs[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask also covers the set-user-ID, set-group-ID and sticky bits, which must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  stop.Close();
  th.join();
  unsetenv("TMPDIR");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GE(Requests().size(), 2u);
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(planted + "/cpu.prof"));
  // The same filter found one directory during the run, so an empty list now means Profile removed
  // it.
  EXPECT_TRUE(scratch().empty());
}

}  // namespace
}  // namespace twa::api
