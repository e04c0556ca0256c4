#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/fault.h"
#include "log/log.h"
#include "supervise/supervise.h"
#include "testutil/log_capture.h"

namespace twa::supervise {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// The threadsafe style runs the test binary again for a death test instead of carrying on straight
// after fork. A forked copy keeps just the thread that called fork, so locks held by other threads
// could stay locked in it.
class ThreadsafeDeathTests : public ::testing::Environment {
 public:
  void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};
// Registration runs during static initialization, before the tests start. googletest takes
// ownership of the environment, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

TEST(SimpleEWMATest, StartsAtFirstValueThenDecays) {
  SimpleEWMA a;
  EXPECT_EQ(a.Value(), 0);
  a.Add(10);
  EXPECT_EQ(a.Value(), 10);
  a.Add(41);
  // A new value weighs 2/31: (41 * 2 + 10 * 29) / 31 = 372 / 31 = 12.
  EXPECT_DOUBLE_EQ(a.Value(), 41 * 2.0 / 31 + 10 * 29.0 / 31);
}

TEST(VariableEWMATest, SilentForTenSamplesThenDecays) {
  VariableEWMA a(1.0 / 3);
  for (int i = 1; i <= 10; ++i) {
    // The first ten samples build the starting mean while Value stays 0, so a caller comparing it
    // with a limit sees no rate yet.
    a.Add(i);
    EXPECT_EQ(a.Value(), 0) << i;
  }
  a.Add(20);  // mean of 1..10 is 5.5
  // 11/3 + 20/3 = 31/3, about 10.33: the eleventh sample is already blended with the starting
  // mean.
  EXPECT_DOUBLE_EQ(a.Value(), 5.5 * (2.0 / 3) + 20.0 / 3);
  double prev = a.Value();
  a.Add(2);
  EXPECT_DOUBLE_EQ(a.Value(), (2.0 / 3) * prev + 2.0 / 3);
}

// A clock that moves by step on every reading.
struct StepClock {
  SysTime t = SysTime(std::chrono::seconds(1700000000));
  std::chrono::milliseconds step;
  // The returned function holds a pointer to this clock and advances it, so the clock must outlive
  // the options it is put in.
  std::function<SysTime()> Fn() {
    return [this] {
      // The reading is taken before the step. With a 100 ms step and one reading at the start of a
      // run, fault 11 falls at 1.1 s.
      SysTime now = t;
      t += step;
      return now;
    };
  }
};

// f faults n times, then returns.
std::function<void()> FaultNTimes(int n, int* calls) {
  // The count goes up before the throw: with n = 3, calls 1 to 3 fault, call 4 returns and *calls
  // ends at 4. The counter belongs to the caller and must outlive the function.
  return [n, calls] {
    if ((*calls)++ < n) throw Fault("task broke");
  };
}

TEST(Run, RestartsUntilTheTaskReturnsAndLogsEachFault) {
  std::vector<std::string> logged;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string& s) { logged.push_back(s); };
  int calls = 0;
  EXPECT_EQ(supervise::Run(FaultNTimes(3, &calls), o), 3);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[0].starts_with("[robustly] task broke\n")) << logged[0];
  // Followed by the stack, one frame a line.
  EXPECT_NE(logged[0].find("test_supervise("), std::string::npos) << logged[0];
}

TEST(Run, AnyExceptionIsAFault) {
  std::vector<std::string> logged;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string& s) { logged.push_back(s); };
  int calls = 0;
  // A standard exception is logged by its what() text; a thrown int has none and becomes "unknown
  // fault". The third call returns and ends the run.
  auto f = [&] {
    ++calls;
    if (calls == 1) throw std::runtime_error("plain");
    if (calls == 2) throw 42;
  };
  EXPECT_EQ(supervise::Run(f, o), 2);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("[robustly] plain\n"));
  EXPECT_TRUE(logged[1].starts_with("[robustly] unknown fault\n"));
}

TEST(Run, SilentWithoutPrintStackAndPlainLoggerByDefault) {
  int calls = 0;
  RunOptions quiet;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(supervise::Run(FaultNTimes(2, &calls), quiet), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The counter must go back to 0. It stands at 3 after the first run, and with n = 1 the next
  // task would return at once without a fault.
  calls = 0;
  RunOptions loud;
  loud.PrintStack = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(supervise::Run(FaultNTimes(1, &calls), loud), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[robustly] task broke\n")) << err;
}

TEST(Run, PausesRetryDelayAfterEachFault) {
  RunOptions o;
  o.RetryDelay = 20ms;
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(supervise::Run(FaultNTimes(2, &calls), o), 2);
  // Two faults give two pauses of 20 ms. Just the lower bound is checked, because a busy machine
  // may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

RunOptions AgentOptions(StepClock& clock) {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  o.Now = clock.Fn();
  return o;
}

TEST(Run, TenQuickFaultsAreAlwaysRestarted) {
  // 5 ms apart is 200 faults/s, but the average reports nothing until the
  // eleventh fault.
  StepClock clock{.step = 5ms};
  int calls = 0;
  EXPECT_EQ(supervise::Run(FaultNTimes(10, &calls), AgentOptions(clock)), 10);
}

TEST(Run, SameInstantFaultsDoNotMoveTheAverage) {
  // The gap between faults is 0, so one fault per gap has no finite rate. A thousand restarts show
  // that such faults do not carry the average over the limit.
  StepClock clock{.step = 0ms};
  int calls = 0;
  EXPECT_EQ(supervise::Run(FaultNTimes(1000, &calls), AgentOptions(clock)), 1000);
}

TEST(Run, SlowFaultsNeverGiveUp) {
  StepClock clock{.step = 1500ms};  // 0.67 faults/s, below the limit
  int calls = 0;
  // Five hundred faults go far past the ten silent samples, so the average itself is being
  // compared with the limit.
  EXPECT_EQ(supervise::Run(FaultNTimes(500, &calls), AgentOptions(clock)), 500);
}

TEST(Run, RateBackUnderTheLimitInTimeIsForgiven) {
  // Eleven faults 0.8 s apart put the average at 1.25/s (above 1/s); the
  // next comes 4 s later, within the 5 s timeout, and brings it to 0.9/s.
  // From then on the rate stays low, so the task is never given up.
  SysTime t(std::chrono::seconds(1700000000));
  int calls = 0;
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  o.Now = [&] {
    // The task raises calls before it throws, so the reading for fault 11 still steps 0.8 s and
    // fault 12 is the first to step 4 s: 1.25 * 2/3 + 0.25/3 = 0.917.
    t += calls <= 11 ? 800ms : 4000ms;
    return t;
  };
  EXPECT_EQ(supervise::Run(FaultNTimes(60, &calls), o), 60);
}

TEST(RunDeathTest, SlowFaultAfterTheTimeoutWhileStillAboveGivesUp) {
  // A burst at 10/s, then a fault 6 s later: one slow fault only brings the
  // average down to 10*2/3 + (1/6)/3 = 6.72/s, still above the limit, and
  // the burst began more than 5 s before.
  EXPECT_EXIT(
      {
        SysTime t(std::chrono::seconds(1700000000));
        int calls = 0;
        RunOptions o;
        o.RateLimit = 1;
        o.Timeout = 5s;
        o.Now = [&] {
          // The first 6 s step belongs to fault 12. The average has been above the limit since
          // fault 11, so at this reading it has been there for 6 s, past the 5 s timeout.
          t += calls <= 11 ? 100ms : 6000ms;
          return t;
        };
        supervise::Run(FaultNTimes(60, &calls), o);
      },
      ::testing::ExitedWithCode(2), "giving up after 12 errors at 6.72/sec");
}

TEST(RunDeathTest, GivesUpWhenFaultsStayTooFastForTooLong) {
  // 100 ms apart: the average is 10/s from the 11th fault (t = 1.1 s) on;
  // 5 s later, at the 61st fault, the runner gives up.
  EXPECT_EXIT(
      {
        StepClock clock{.step = 100ms};
        int calls = 0;
        supervise::Run(FaultNTimes(1000000, &calls), AgentOptions(clock));
      },
      ::testing::ExitedWithCode(2),
      "panic: giving up after 61 errors at 10.00/sec since [0-9]{4}-[0-9]{2}-[0-9]{2} "
      "[0-9:.]+ [+-][0-9]{4} [A-Z]+\n\n\t.*test_supervise\\(");
}

TEST(RunDeathTest, ThirtySecondTimeoutReactsFromTheFirstFault) {
  // Timeout 30 s uses the simple average: above the limit from fault 1
  // (t = 0.1 s), so it gives up at t = 30.1 s, fault 301.
  EXPECT_EXIT(
      {
        StepClock clock{.step = 100ms};
        RunOptions o = AgentOptions(clock);
        o.Timeout = 30s;
        int calls = 0;
        supervise::Run(FaultNTimes(1000000, &calls), o);
      },
      ::testing::ExitedWithCode(2), "giving up after 301 errors at 10.00/sec");
  // 31 s uses the variable average, silent until fault 11 (t = 1.1 s):
  // gives up at t = 32.1 s, fault 321.
  EXPECT_EXIT(
      {
        StepClock clock{.step = 100ms};
        RunOptions o = AgentOptions(clock);
        o.Timeout = 31s;
        int calls = 0;
        supervise::Run(FaultNTimes(1000000, &calls), o);
      },
      ::testing::ExitedWithCode(2), "giving up after 321 errors at 10.00/sec");
}

TEST(GoRobustTest, RunsOnItsOwnThreadWithTheAgentOptions) {
  // The robust options are shared by the process, so the defaults are kept here and put back at
  // the end of the test.
  RunOptions def = RobustOptions();
  EXPECT_EQ(def.RateLimit, 1);
  EXPECT_EQ(def.Timeout, 5s);
  EXPECT_TRUE(def.PrintStack);
  ASSERT_TRUE(def.Logger);

  // Room for 16 lines, so the two sends cannot block the runner's thread.
  Chan<std::string> logged(16);
  RunOptions o = def;
  o.Logger = [&](const std::string& s) { logged.Send(s); };
  SetRobustOptions(o);
  Signal done;
  int calls = 0;
  std::thread::id runner;
  GoRobust([&] {
    runner = std::this_thread::get_id();
    if (++calls <= 2) throw Fault("again");
    done.Close();
  });
  // done is closed on the third call, after both faults were logged, so calls, runner and the log
  // can be read here without further locking.
  EXPECT_EQ(Select().Recv(done).Timeout(5s).Wait(), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(runner != std::this_thread::get_id());
  EXPECT_EQ(logged.Len(), 2u);
  SetRobustOptions(def);
}

TEST(RunPlainTest, AFaultEndsTheTaskAndIsLogged) {
  testutil::LogCapture logs;
  EXPECT_TRUE(RunPlain("flusher", [] {}));
  // These tasks throw on every call, so a restart would never end; RunPlain runs them once and
  // returns false whatever type was thrown.
  EXPECT_FALSE(RunPlain("flusher", [] { throw Fault("disk gone"); }));
  EXPECT_FALSE(RunPlain("watcher", [] { throw std::runtime_error("bad reply"); }));
  EXPECT_FALSE(RunPlain("odd", [] { throw 42; }));
  EXPECT_TRUE(logs.Has("[WARN] pid[" + std::to_string(getpid()) + "] [plain] flusher ended by fault: disk gone\n"))
      << logs.Text();
  EXPECT_TRUE(logs.Has("[plain] watcher ended by fault: bad reply\n")) << logs.Text();
  EXPECT_TRUE(logs.Has("[plain] odd ended by fault: unknown fault\n")) << logs.Text();
  EXPECT_EQ(logs.Count("ended by fault"), 3);
}

// A fault on a bare thread would abort the process (status 134); a plain
// task's thread ends alone and the process carries on.
TEST(GoPlainDeathTest, FaultOnAPlainThreadLeavesTheProcessRunning) {
  // The signal is closed before the throw, so the main thread knows the task has run and then
  // sleeps 300 ms. An abort caused by the fault would come within that time, and the second text
  // would be missing.
  EXPECT_EXIT(
      {
        Signal ran;
        GoPlain("sampler", [&ran] {
          ran.Close();
          throw Fault("broken state");
        });
        ran.Recv();
        std::this_thread::sleep_for(300ms);
        fprintf(stderr, "still running\n");
        fflush(nullptr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), R"(\[plain\] sampler ended by fault: broken state.*still running)");
}

TEST(CatchPanicDeathTest, FaultAtTheEntryPointExits125) {
  EXPECT_EXIT(RunCatchingPanic([]() -> int { throw Fault("bad state"); }),
              ::testing::ExitedWithCode(125),
              R"(\[FATAL\] pid\[[0-9]+\] PANIC: bad state [[:space:]].*test_supervise\()");
  EXPECT_EXIT(
      {
        log::SetLevel(log::WARN);  // the fatal line shows the pid whatever the level
        try {
          throw std::logic_error("oops");
        } catch (...) {
          // CatchPanic takes no argument and has to find the exception through the runtime, which
          // works while a catch block is active.
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(125), R"(\[FATAL\] pid\[[0-9]+\] PANIC: oops)");
}

TEST(CatchPanicTest, NothingWhenNoFault) {
  CatchPanic();  // returns
  EXPECT_EQ(RunCatchingPanic([] { return 7; }), 7);
}

TEST(FatalDeathTest, StatusCarryingCalls) {
  EXPECT_EXIT(Fatalf(4, "proxy %s failed", "socks5://h:1"), ::testing::ExitedWithCode(4),
              R"(\[FATAL\] pid\[[0-9]+\] proxy socks5://h:1 failed)");
  EXPECT_EXIT(Fatalln(9, "no", "capture", 1), ::testing::ExitedWithCode(9),
              R"(\[FATAL\] pid\[[0-9]+\] no capture 1)");
  // Turning logging off hides the line but not the exit: ^$ demands empty standard error while the
  // status is still 3.
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalf(3, "unseen");
      },
      ::testing::ExitedWithCode(3), "^$");
}

class StuckSink : public log::Sink {
 public:
  // pause returns after a handled signal, so the loop is needed to keep the writer stuck for good.
  void Write(std::string_view) override {
    for (;;) pause();
  }
};

TEST(FatalDeathTest, ExitsEvenWhenTheLineCannotBeWritten) {
  // The exit must not depend on the write finishing. The sink is static because SetSink gets its
  // address and a stuck writer may still be using it.
  EXPECT_EXIT(
      {
        static StuckSink stuck;
        log::SetSink(&stuck);
        Fatalf(7, "never written");
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(IsSupervisorChildDeathTest, ReadsTheEnvironmentOnceAndLogs) {
  // want is the child's exit status: 0 for true, 1 for false. Status 2 means the second call gave
  // another answer after the variable was flipped.
  struct Case {
    const char* value;
    int want;
    const char* line;
  } cases[] = {{"1", 0, "IsSupervisorChild true"},
               {"", 1, "IsSupervisorChild false"},
               {nullptr, 1, "IsSupervisorChild false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The first answer is kept for the life of the process, so each case needs a process of its
    // own.
    EXPECT_EXIT(
        {
          if (c.value)
            setenv("__TW_SUPERVISOR", c.value, 1);
          else
            unsetenv("__TW_SUPERVISOR");
          log::SetLevel(log::DEBUG);
          bool first = IsSupervisorChild();
          setenv("__TW_SUPERVISOR", first ? "" : "1", 1);  // later calls keep the answer
          std::exit(IsSupervisorChild() == first ? (first ? 0 : 1) : 2);
        },
        ::testing::ExitedWithCode(c.want), c.line);
  }
}

// The marker is replaced, the pieces are joined with slashes and the result is cleaned. For
// "{R}/../../.." with "a", the first ".." cancels "a" and the other two remain: "../..". A path
// without the marker comes back as it is.
TEST(ReplacePathPartTest, Table) {
  struct Case {
    std::string path, marker, repl, want;
  } cases[] = {
      {"{RUNDIR}/a/b.sock", "{RUNDIR}", "/var/run/x/", "/var/run/x/a/b.sock"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/x/", "127.0.0.1:8034"},
      {"./a//b/", "", "/x", "./a//b/"},  // empty marker: unchanged, not cleaned
      {"{R}", "{R}", "/var/run/", "/var/run"},
      {"{R}/../c", "{R}", "/a/b", "/a/c"},
      {"{R}/./c/.", "{R}", "rel/dir", "rel/dir/c"},
      {"x{R}y", "{R}", "mid", "x/mid/y"},
      {"{R}/a/{R}", "{R}", "/r", "/r/a/{R}"},  // first occurrence only
      {"{R}/../../..", "{R}", "a", "../.."},
      {"{R}", "{R}", "", ""},
      {"/{R}/../..", "{R}", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.marker + " " + c.repl);
    EXPECT_EQ(ReplacePathPart(c.path, c.marker, c.repl), c.want);
  }
  EXPECT_EQ(ReplacePathPartSlice({"{R}/a", "h:1"}, "{R}", "/v/"),
            (std::vector<std::string>{"/v/a", "h:1"}));
  EXPECT_TRUE(ReplacePathPartSlice({}, "{R}", "/v").empty());
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/twa_lock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The umask takes part in the modes of new files and directories; fixing it makes the exact
    // mode checks independent of the caller's setting.
    old = umask(022);
  }
  void TearDown() override {
    umask(old);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  mode_t old = 0;
};

TEST_F(LockTest, CreatesDirectoriesAndHoldsTheLock) {
  std::string lockDir = dir + "/run/de-ravaz-uziva";
  ASSERT_FALSE(LockProcess(lockDir, "de-ravaz-uziva_17").operator bool());
  struct stat st;
  ASSERT_EQ(stat(lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750);  // the agent's own
  ASSERT_EQ(stat((lockDir + "/de-ravaz-uziva_17").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400);

  // Taken twice: refused, in this process and in another.
  Error again = LockProcess(lockDir, "de-ravaz-uziva_17");
  EXPECT_EQ(again.Message(), "Cannot lock file");
  EXPECT_TRUE(again.Is(ErrLockHeld()));
  pid_t child = fork();
  if (child == 0) _exit(LockProcess(lockDir, "de-ravaz-uziva_17") ? 5 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);

  // Another host id is another lock.
  EXPECT_FALSE(LockProcess(lockDir, "de-ravaz-uziva_18").operator bool());
}

TEST_F(LockTest, ExistingReadOnlyLockFileIsReused) {
  std::string f = dir + "/x_1";
  // An ordinary user cannot open a file of mode 0400 for writing, so taking the lock has to work
  // without write access.
  int fd = ::open(f.c_str(), O_CREAT | O_RDONLY, 0400);
  ASSERT_GE(fd, 0);
  ::close(fd);
  pid_t child = fork();
  if (child == 0) _exit(LockProcess(dir, "x_1") ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LockTest, RefusesWhatAnotherUserCouldSteer) {
  // A link where the lock file goes: refused, nothing created through it.
  const std::string links = dir + "/links", target = dir + "/target";
  ASSERT_EQ(mkdir(links.c_str(), 0750), 0);
  ASSERT_EQ(symlink(target.c_str(), (links + "/x_1").c_str()), 0);
  EXPECT_EQ(LockProcess(links, "x_1").Message(), "open " + links + "/x_1: is a symbolic link");
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  // A directory anyone may write (as /run/lock is), or a link as the directory.
  const std::string open = dir + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  EXPECT_EXIT(LockProcess(open, "x_1"), ::testing::ExitedWithCode(1),
              "refusing locking directory \\(.*/open\\): directory .*/open may be written by "
              "other users \\(mode 1777\\)");
  ASSERT_EQ(symlink(links.c_str(), (dir + "/dirlink").c_str()), 0);
  EXPECT_EXIT(LockProcess(dir + "/dirlink", "x_2"), ::testing::ExitedWithCode(1),
              "refusing locking directory \\(.*/dirlink\\): directory .*/dirlink is a symbolic link");
  EXPECT_NE(access((links + "/x_2").c_str(), F_OK), 0);
}

TEST_F(LockTest, DirectoryThatCannotBeCreatedIsFatal) {
  // A regular file in the parent's place makes mkdir fail even for root, for whom permission bits
  // would not be an obstacle.
  std::string file = dir + "/plain";
  ASSERT_GE(::open(file.c_str(), O_CREAT | O_WRONLY, 0600), 0);
  EXPECT_EXIT(LockProcess(file + "/sub", "x"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(/tmp/twa_lock_[^/]+/plain/sub\\): mkdir "
              ".*: not a directory");
}

}  // namespace
}  // namespace twa::supervise

namespace twa::supervise {
namespace {

// An allocation failure is no passing fault: neither a failed operator new
// nor a std::bad_alloc reaching a task's boundary lets the process go on or
// end cleanly.
TEST(AllocationFailureDeathTest, EndsTheProcessWithStatusOneAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer's allocator ends the process itself
      {"operator new finds no memory",
       [] {
         volatile size_t huge = size_t{1} << 62;
         ::operator delete(::operator new(huge));  // a call, unlike new-expressions, stays
       }},
#endif
      {"a robust task meets std::bad_alloc",
       [] { supervise::Run([] { throw std::bad_alloc(); }, RunOptions{}); }},
      {"a plain task meets std::bad_alloc",
       [] { RunPlain("t", [] { throw std::bad_alloc(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ExitOnAllocationFailure(1, "test");
          c.fail();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "out of memory: an allocation failed");
  }
}

}  // namespace
}  // namespace twa::supervise
