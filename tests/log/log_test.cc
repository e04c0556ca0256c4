/*
 * Checks the logger's line layout, level filtering, source positions and fatal exits. Most tests
 * use the LogTest fixture, which sends lines to a CaptureSink; a test sets a level, makes calls,
 * then drains the sink with Take and compares the text. The sink and the level are global to the
 * logger, so they are put back after each such test. The fatal tests run in child processes, since
 * those calls end the process.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"

namespace twa::log {
namespace {

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    // The view is copied into a string under the lock, so a captured line does not depend on the
    // caller's buffer.
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    // Returns the lines and leaves the list empty, so each Take covers only what was written since
    // the one before.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSink(&sink); }
  void TearDown() override {
    // The sink is a member of the fixture, so the logger must let go of it before the fixture is
    // destroyed.
    SetSink(nullptr);
    SetLevel(INFO);
  }
  CaptureSink sink;
};

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// The pid appears from INFO upwards. It depends on the current level, not on the line's own: the
// same Warnf call carries a pid in the next test.
TEST_F(LogTest, LayoutBelowInfoHasNoPid) {
  SetLevel(WARN);
  Warnf("disk %s is %d%% full", "sda", 93);
  auto lines = sink.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(\[WARN\] disk sda is 93% full\n)")))
      << lines[0];
}

TEST_F(LogTest, LayoutAtInfoHasPid) {
  SetLevel(INFO);
  Printf("started");
  Warnf("careful");
  auto lines = sink.Take();
  ASSERT_EQ(lines.size(), 2u);
  std::string pid = std::to_string(getpid());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(\[INFO\] pid\[)" + pid + R"(\] started\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + R"(\[WARN\] pid\[)" + pid + R"(\] careful\n)")))
      << lines[1];
}

TEST_F(LogTest, LineEndAddedOnlyWhenMissing) {
  Printf("one\n");
  Println("two", 2);
  auto lines = sink.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] one\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] two 2\n")) << lines[1];
}

// Warn puts a space only between neighbours that are both non-strings, so 1, 2 becomes "1 2" while
// "b", 3 becomes "b3". Warnln puts a space between all values.
TEST_F(LogTest, ValueListJoining) {
  Warn("a", 1, 2, "b", 3);
  Warnln("a", 1, 2, "b");
  auto lines = sink.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] a1 2b3\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] a 1 2 b\n")) << lines[1];
}

TEST_F(LogTest, WhichCallsWriteAtWhichLevel) {
  // For each current level: the calls that write (P=Printf, p=Println,
  // W=Warn, w=Warnf, l=Warnln, D=Debugf, d=Debugln, 5=Writef(VERBOSE),
  // 2=Writeln(ERROR)).
  struct Case {
    int level;
    std::string want;
  } cases[] = {
      {0, ""},        {1, ""},           {2, "2"},          {3, "Wwl2"},
      {4, "PpWwl2"},  {5, "PpWwl52"},    {6, "PpWwlDd52"},  {7, "PpWwlDd52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    SetLevel(c.level);
    std::string got;
    // Adds the call's letter if it wrote anything. Take also empties the sink, so a line is never
    // credited to the next call. The letters of want must follow the order of the calls below.
    auto mark = [&](char m) {
      if (!sink.Take().empty()) got += m;
    };
    Printf("x");
    mark('P');
    Println("x");
    mark('p');
    Warn("x");
    mark('W');
    Warnf("x");
    mark('w');
    Warnln("x");
    mark('l');
    Debugf("x");
    mark('D');
    Debugln("x");
    mark('d');
    Writef(VERBOSE, "x");
    mark('5');
    Writeln(ERROR, "x");
    mark('2');
    EXPECT_EQ(got, c.want);
  }
}

// Values below 0 become 0 and values above 6 become 6. Anything from 7 up also turns on source
// positions, so SetLevel(9) reads back as 6 with file names in the lines.
TEST_F(LogTest, SetLevelClamps) {
  struct Case {
    int set, level;
    bool source;
  } cases[] = {{-1, 0, false}, {0, 0, false}, {3, 3, false}, {6, 6, false},
               {7, 6, true},   {9, 6, true},  {100, 6, true}, {-50, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    SetLevel(c.set);
    EXPECT_EQ(Level(), c.level);
    sink.Take();
    // Writes at the current level, so the probe just passes the filter. At level 0 it goes out as
    // FATAL and must still be dropped; Writef at FATAL only logs and does not exit.
    Writef(FATAL > Level() ? FATAL : Level(), "probe");
    auto lines = sink.Take();
    if (c.level == 0) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("log_test.cc:") != std::string::npos, c.source) << lines[0];
  }
}

TEST_F(LogTest, SourceLevelNamesCallerFileAndLine) {
  SetLevel(SOURCE);
  // The call must stay on the line right after this one, since the expected position is computed
  // from it.
  int line = __LINE__ + 1;
  Debugf("where %d", 1);
  int line2 = __LINE__ + 1;
  Debugln("and", "here");
  auto lines = sink.Take();
  ASSERT_EQ(lines.size(), 2u);
  std::string pid = std::to_string(getpid());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(kStamp + "log_test\\.cc:" + std::to_string(line) +
                           R"(: \[DEBUG\] pid\[)" + pid + R"(\] where 1\n)")))
      << lines[0];
  EXPECT_NE(lines[1].find("log_test.cc:" + std::to_string(line2) + ": [DEBUG]"), std::string::npos)
      << lines[1];
  // Back to DEBUG: positions go away.
  SetLevel(DEBUG);
  Debugf("plain");
  EXPECT_EQ(sink.Take()[0].find("log_test.cc"), std::string::npos);
}

TEST(LogLevelName, NamesAndInvalid) {
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(i), names[i]);
  // Names exist for 0 to 7 only; a value on either side throws.
  EXPECT_THROW(LevelName(8), Fault);
  EXPECT_THROW(LevelName(-1), Fault);
}

TEST(LogFatalDeathTest, FatalWritesAndExitsOne) {
  EXPECT_EXIT(
      {
        SetLevel(INFO);
        Fatalf("cannot go on: %s", "reason");
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] cannot go on: reason)");
  EXPECT_EXIT(
      {
        SetLevel(ERROR);
        Fatalln("no", "pid");
      },
      ::testing::ExitedWithCode(1), R"([0-9]{2}:[0-9]{2}:[0-9]{2} \[FATAL\] no pid)");
}

// Level 0 silences the message but not the exit: "^$" requires standard error to be empty, and the
// status is still 1.
TEST(LogFatalDeathTest, FatalAtLevelZeroStillExits) {
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatal("silent");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// Starts body in a child whose standard error is a full pipe nobody reads, so
// every write there blocks.
pid_t StartWithStuckStderr(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int p[2];
    if (pipe(p) != 0) _exit(98);
    // Non-blocking while filling, so that the loop ends when the pipe is full instead of hanging.
    // Blocking mode comes back afterwards, because the body's writes have to get stuck.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char buf[4096] = {};
    while (write(p[1], buf, sizeof buf) > 0) {
    }
    fcntl(p[1], F_SETFL, 0);
    // The child keeps the read end p[0] open. Without any reader a write would fail at once rather
    // than block.
    dup2(p[1], 2);
    body();
    // Reached only if body returns, which a fatal call must not do. 98 and 99 both differ from the
    // expected status 1.
    _exit(99);
  }
  return pid;
}

// The child's exit status, or -1 when it was still running at `end` (it is
// then killed).
int ExitStatusBy(pid_t pid, std::chrono::steady_clock::time_point end) {
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    // A child killed by a signal gives 128 plus the signal number, so it cannot pass for a normal
    // exit with 1.
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie is left.
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(LogFatal, ExitsWhenItsLineCannotBeWritten) {
  struct Case {
    const char* name;
    std::function<void()> body;
  } cases[] = {
      {"Fatalf", [] { Fatalf("stuck %d", 1); }},
      {"Fatal", [] { Fatal("stuck"); }},
      {"Fatalln", [] { Fatalln("stuck", 2); }},
  };
  // All at once, as each needs the 5 s guard; forked from this one thread, as
  // a fork beside other running threads may inherit a lock one of them held.
  std::vector<pid_t> pids;
  for (const auto& c : cases) pids.push_back(StartWithStuckStderr(c.body));
  // One deadline is shared by all the children, so the whole test waits about 30 seconds at worst,
  // not 30 for each case.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(ExitStatusBy(pids[i], end), 1) << cases[i].name;
}

TEST(LoggerValue, Forwards) {
  CaptureSink sink;
  SetSink(&sink);
  Logger lg;
  lg.Printf("api %d", 1);
  lg.Warnf("api %s", "warn");
  // Detaches the local sink before the checks, because a failing ASSERT returns early and would
  // leave the logger pointing at a destroyed object.
  SetSink(nullptr);
  auto lines = sink.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] pid[" + std::to_string(getpid()) + "] api 1\n"));
  EXPECT_TRUE(lines[1].ends_with("] api warn\n"));
}

}  // namespace
}  // namespace twa::log
