/*
 * Exercises the handling of SIGINT and SIGTERM and the shutdown report that follows, mostly in
 * child processes because a signal mask, an installed handler and the exit itself belong to a
 * whole process. The layer tests run HandleStandardSignals on a detached thread whose callback
 * passes signals on through a Chan or Signal; the child then prints what it saw to standard error,
 * where a pattern checks it. The agent tests call the handler that ends the process and judge it
 * by exit status and output. A child has to know that the handler is in place before it can count
 * on SelfInterrupt, so each one polls, waits or receives a first signal beforehand.
 */
#include "supervise/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/fault.h"
#include "log/log.h"

namespace twa::supervise {
namespace {

using namespace std::chrono_literals;

TEST(SignalNameTest, GoNames) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "Hangup");
}

// Holds only while this process has no handler installed, which is why the tests that install one
// do so in a child.
TEST(SelfInterruptTest, FalseWithoutHandler) { EXPECT_FALSE(SelfInterrupt()); }

TEST(ExtraInfoTest, PlainTextForm) {
  ExtraInfo e;
  EXPECT_EQ(e.String(), "map[]");
  // The keys go in as b, then a, so the expected text shows that String sorts them rather than
  // keeping insertion order.
  e.Set("b", "2");
  e.Set("a", "1");
  EXPECT_EQ(e.String(), "map[a:1 b:2]");
}

TEST(SignalLayerDeathTest, DeliversProcessSignalsAndSelfInterrupts) {
  // The channel is static so that the captureless callback can reach it. Blocking the signals
  // first keeps SIGTERM pending instead of deadly until the handler takes it. Once the first Recv
  // returns, the handler is known to be running, so SelfInterrupt must report that it queued its
  // signal.
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        static Chan<int> got(4);
        std::thread([] { HandleStandardSignals([](int s) { got.Send(s); }); }).detach();
        kill(getpid(), SIGTERM);  // pending until the handler takes it
        int first = *got.Recv();
        bool queued = SelfInterrupt();
        int second = *got.Recv();
        fprintf(stderr, "got %s %d %s\n", SignalName(first).c_str(), queued,
                SignalName(second).c_str());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "got terminated 1 interrupt");
}

// Threads started before the handler keep their mask; a signal the kernel
// hands to one of them still reaches the callback.
TEST(SignalLayerDeathTest, ThreadsStartedBeforeTheHandlerForwardTheirSignals) {
  // BlockStandardSignals is not called here, so the early thread starts with both signals
  // unblocked, and pthread_kill can aim SIGTERM at that thread alone. The SelfInterrupt before it
  // makes one full round trip, and its value is taken off the channel, so the next value received
  // must come from the early thread.
  EXPECT_EXIT(
      {
        static Chan<int> got(4);
        static Signal started;
        pthread_t early;
        std::thread t([] {
          // Closing this from inside the thread proves that it is running, with its mask settled,
          // before the handler thread is created. The native handle is read before detach because
          // a detached std::thread no longer refers to its thread.
          started.Close();
          for (;;) pause();
        });
        early = t.native_handle();
        t.detach();
        started.Recv();
        std::thread([] { HandleStandardSignals([](int s) { got.Send(s); }); }).detach();
        StandardSignalsInstalled().Recv();
        if (!SelfInterrupt()) _exit(3);
        got.Recv();
        pthread_kill(early, SIGTERM);
        int sig = *got.Recv();
        fprintf(stderr, "got %s\n", SignalName(sig).c_str());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "got terminated");
}

// Before the handler is installed a signal ends the process; programs started
// afterwards see neither signal blocked.
TEST(SignalLayerDeathTest, DefaultActionUntilInstalledAndChildrenUnblocked) {
  EXPECT_EXIT(raise(SIGINT), ::testing::KilledBySignal(SIGINT), "");
  // SigBlk is a hexadecimal mask in which signal n is bit n-1. SIGINT (2) is therefore bit 1, or
  // 0x2, and SIGTERM (15) is bit 14, or 0x4000; both must read 0.
  EXPECT_EXIT(
      {
        std::thread([] { HandleStandardSignals([](int) {}); }).detach();
        while (!SelfInterrupt()) std::this_thread::sleep_for(1ms);
        std::string blocked;
        std::thread([&] {
          // A new process inherits the mask of the thread that starts it, so popen is called from
          // a thread created after the installation. /proc/self is resolved by grep, which thus
          // reports its own mask and not that of the test.
          FILE* p = popen("grep ^SigBlk: /proc/self/status", "r");
          char buf[128] = {};
          if (p && fgets(buf, sizeof buf, p)) blocked = buf;
          if (p) pclose(p);
        }).join();
        unsigned long long mask = std::stoull(blocked.substr(blocked.find(':') + 1), nullptr, 16);
        fprintf(stderr, "int=%d term=%d\n", int((mask >> (SIGINT - 1)) & 1),
                int((mask >> (SIGTERM - 1)) & 1));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "int=0 term=0");
}

TEST(SignalLayerDeathTest, QueueHoldsOneSignalWhileTheCallbackRuns) {
  // The SelfInterrupt that ends the polling loop supplies the first signal. Waiting for entered
  // shows that the callback has taken it off the queue, and the callback then stays in gate.Recv()
  // because nothing closes gate. The second signal fills the single free place and the third finds
  // it taken.
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        static Signal entered;
        static Signal gate;
        std::thread([] {
          HandleStandardSignals([](int) {
            entered.Close();
            gate.Recv();  // the first signal ends the process in the agent
          });
        }).detach();
        while (!SelfInterrupt()) std::this_thread::sleep_for(1ms);  // until installed
        entered.Recv();
        bool second = SelfInterrupt();
        bool third = SelfInterrupt();
        fprintf(stderr, "second=%d third=%d\n", second, third);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "second=1 third=0");
}

TEST(SignalLayerDeathTest, InstallingTwiceIsAProgrammingError) {
  // The loop makes sure that the detached thread's call is the first one. Otherwise the main
  // thread might install the handler itself, and the fault would rise in the detached thread,
  // where nothing catches it.
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        std::thread([] { HandleStandardSignals([](int) {}); }).detach();
        while (!SelfInterrupt()) std::this_thread::sleep_for(1ms);
        try {
          HandleStandardSignals([](int) {});
        } catch (const Fault& f) {
          fprintf(stderr, "fault: %s\n", f.what());
          _exit(0);
        }
        _exit(1);
      },
      ::testing::ExitedWithCode(0), "fault: HandleStandardSignals called twice");
}

// The agent handler's outcome for one signal, run in a child process.
struct AgentCase {
  const char* name;
  // True makes the sender pause for good, so that the shutdown wait runs out.
  bool eventHangs;
  int cleanup;  // 0 none, 1 clean, 2 dirty, 3 fault, 4 hangs after filling extra
  // A pattern searched for in the child's standard error, hence the escaped brackets.
  const char* want;
};

TEST(AgentSignalDeathTest, EventAndExtraTags) {
  // With no cleanup the extra tag is empty, but the space before it stays, so those lines end in a
  // blank before the newline.
  const AgentCase cases[] = {
      {"sent, no cleanup", false, 0, "de-ravaz-uziva version 1.9.183 exiting on interrupt \\[event:sent\\] \n"},
      {"event timeout", true, 0, "exiting on interrupt \\[event:timeout\\] \n"},
      {"clean", false, 1, "exiting on interrupt \\[event:sent\\] \\[extra:clean\\]\n"},
      {"dirty", false, 2, "exiting on interrupt \\[event:sent\\] \\[extra:dirty\\]\n"},
      {"fault", false, 3,
       "EXIT CLEANUP PANIC: cleanup broke\n.*exiting on interrupt \\[event:sent\\] \\[extra:panic\\]\n"},
      {"cleanup timeout", false, 4,
       "exiting on interrupt \\[event:sent\\] \\[extra:timeout:map\\[flushed:half\\]\\]\n"},
      {"both time out", true, 4, "\\[event:timeout\\] \\[extra:timeout:map\\[flushed:half\\]\\]\n"},
      // The cleanup finished while the event was still awaited.
      {"event timeout, cleanup clean", true, 1, "exiting on interrupt \\[event:timeout\\] \\[extra:clean\\]\n"},
      {"event timeout, cleanup dirty", true, 2, "\\[event:timeout\\] \\[extra:dirty\\]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wait is cut to 300ms so that the hanging rows finish quickly. Every row expects status
    // 0: neither a timeout nor a failed cleanup changes how the process ends.
    EXPECT_EXIT(
        {
          internal::SetShutdownWait(300ms);
          ShutdownEventSender send = [&c](const std::string& msg) {
            if (c.eventHangs) pause();
            fprintf(stderr, "event: %s\n", msg.c_str());
          };
          ShutdownCleanup cleanup;
          if (c.cleanup) {
            cleanup = [&c](int, ExtraInfo& extra) -> bool {
              if (c.cleanup == 3) throw Fault("cleanup broke");
              if (c.cleanup == 4) {
                // Stored before the hang, so that the timeout tag can show partial progress as
                // map[flushed:half]. The handler therefore reads the map although the cleanup has
                // not returned.
                extra.Set("flushed", "half");
                pause();
              }
              return c.cleanup == 1;
            };
          }
          internal::HandleAgentSignal(SIGINT, send, "de-ravaz-uziva", "1.9.183", cleanup);
        },
        ::testing::ExitedWithCode(0), c.want);
  }
}

TEST(AgentSignalDeathTest, WithoutASenderThereIsNoEvent) {
  // A null sender yields the tag none, distinct from sent, failed and timeout.
  EXPECT_EXIT(internal::HandleAgentSignal(SIGTERM, nullptr, "a", "v", nullptr),
              ::testing::ExitedWithCode(0),
              "a version v exiting on terminated \\[event:none\\] \n");
}

TEST(AgentSignalDeathTest, TimeoutWaitsTheWholeTimer) {
  // The watcher's line can precede the exit line only if the handler is still waiting for the
  // hanging sender at 250ms. The remaining 50ms is the slack the watcher has to wake up and write
  // before the 300ms timer ends the process.
  EXPECT_EXIT(
      {
        internal::SetShutdownWait(300ms);
        auto start = std::chrono::steady_clock::now();
        std::thread([start] {
          // Must not exit before the timer: report if we are still alive at 250ms.
          std::this_thread::sleep_until(start + 250ms);
          fprintf(stderr, "alive at 250ms\n");
        }).detach();
        internal::HandleAgentSignal(
            SIGTERM, [](const std::string&) { pause(); }, "a", "v", nullptr);
      },
      ::testing::ExitedWithCode(0), "alive at 250ms\n.*a version v exiting on terminated \\[event:timeout\\]");
}

// Runs the agent handler in a child with standard error on a pipe; returns
// what the child wrote and how long it took to exit (status in *status).
std::string RunHandlerInChild(const ShutdownEventSender& send, const ShutdownCleanup& cleanup,
                              Duration wait, int* status, Duration* took) {
  int err[2];
  if (pipe(err) != 0) return "pipe failed";
  auto start = std::chrono::steady_clock::now();
  // The child's branch relies on HandleAgentSignal not returning; a child that came back from it
  // would run on as a second copy of the test program.
  pid_t child = fork();
  if (child == 0) {
    dup2(err[1], 2);
    close(err[0]);
    internal::SetShutdownWait(wait);
    internal::HandleAgentSignal(SIGTERM, send, "a", "v", cleanup);
  }
  // The parent has to drop its own write end, or the read loop would never see end of file.
  // Reading to the end before waitpid also keeps the child from blocking on a full pipe.
  close(err[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(err[0]);
  waitpid(child, status, 0);
  *took = std::chrono::steady_clock::now() - start;
  return out;
}

TEST(AgentSignalTest, FailedSenderIsReportedAndNotWaitedFor) {
  struct Case {
    const char* name;
    ShutdownCleanup cleanup;
    // Looked up with find as plain text, so the brackets are not escaped as they are in
    // AgentCase::want.
    const char* want;
  } cases[] = {
      {"no cleanup", nullptr, "a version v exiting on terminated [event:failed] \n"},
      {"clean cleanup", [](int, ExtraInfo&) { return true; },
       "a version v exiting on terminated [event:failed] [extra:clean]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    Duration took{};
    // With a wait of 20s, a handler that missed the throw would sit out the whole limit, so a
    // short run proves that the fault itself ended the wait.
    std::string err = RunHandlerInChild([](const std::string&) { throw Fault("event broke"); }, c.cleanup,
                                        20s, &status, &took);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Far below the 20 s limit, even on a loaded machine.
    EXPECT_LT(took, 10s);
    EXPECT_NE(err.find("EXIT EVENT PANIC: event broke\n"), std::string::npos) << err;
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
}

// A signal sent from another process ends the agent with status 0 after the
// shutdown event went out.
TEST(AgentSignalProcessTest, ExternalSignalEndsTheProcessWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The ready pipe tells the parent when it may send the signal, events carries the sender's
    // message, and err carries the child's log.
    int ready[2], events[2], err[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(events), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Must come before the ready byte is written. A signal sent right after that byte then stays
      // pending until HandleStandardSignals takes it, instead of killing the child by its default
      // action.
      BlockStandardSignals();
      dup2(err[1], 2);
      close(ready[0]);
      close(events[0]);
      close(err[0]);
      // Statuses 10 here and 11 in the sender mark a failed write, so the status check below tells
      // them apart from a normal shutdown.
      if (write(ready[1], "R", 1) != 1) _exit(10);
      int fd = events[1];
      HandleStandardSignals(
          [fd](const std::string& msg) {
            std::string line = msg + "\n";
            if (write(fd, line.data(), line.size()) < 0) _exit(11);
          },
          "de-ravaz-uziva", "1.9.183");
    }
    close(ready[1]);
    close(events[1]);
    close(err[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    ASSERT_EQ(kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Also closes the descriptor. It runs after the child has been reaped, which works only while
    // the child's output fits into the pipe's buffer.
    auto readAll = [](int fd) {
      std::string out;
      char buf[512];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
      close(fd);
      return out;
    };
    std::string name = SignalName(sig);
    // The whole content is compared, which shows that the event went out exactly once; the log
    // line below only has to occur somewhere.
    EXPECT_EQ(readAll(events[0]),
              "de-ravaz-uziva 1.9.183 stopped: signal received (" + name + ")\n");
    std::string errText = readAll(err[0]);
    EXPECT_NE(errText.find("[INFO] pid[" + std::to_string(child) +
                           "] de-ravaz-uziva version 1.9.183 exiting on " + name +
                           " [event:sent] \n"),
              std::string::npos)
        << errText;
    close(ready[0]);
  }
}

}  // namespace
}  // namespace twa::supervise
