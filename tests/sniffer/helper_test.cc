// The capture helper: its arguments, the permission check of its file, and
// the helper process itself, first as small scripts that stand in for a
// helper (to see exactly what it is given and how its end is handled), then
// as a copy of Debian's tcpdump with file capabilities run by an agent that
// is not root, on real Redis traffic.
#include "sniffer/helper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sniffer/recording_handler.h"
#include "sniffer/redis_counts.h"
#include "supervise/signals.h"
#include "testutil/capture_writer.h"
#include "testutil/log_capture.h"
#include "testutil/process.h"

extern char** environ;

namespace twa::sniffer {
namespace {

using testing::Recorder;
using testing::RecordingHandler;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// The agent's signal handler, installed once per test process; counts the
// interrupts it is given (the helper waiter's SelfInterrupt among them).
std::atomic<int>& interrupts() {
  static std::atomic<int> n{0};
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      supervise::HandleStandardSignals([](int sig) {
        if (sig == SIGINT) n++;
      });
    }).detach();
    // SelfInterrupt answers false until the handler is in place.
    while (!supervise::SelfInterrupt()) std::this_thread::sleep_for(1ms);
    testutil::Eventually([] { return n.load() == 1; });
    n = 0;
  });
  return n;
}

std::set<std::string> openFds() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) out.insert(e->d_name);
  closedir(d);
  return out;
}

TEST(HelperArgs, ExactArguments) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(helperArgs(2097152, 65535, "tcp and (x)"),
            (Args{"-i", "any", "-B", "2048", "-s", "65535", "-q", "-p", "-n", "-U", "-w", "-", "-f",
                  "tcp and (x)"}));
  // tcpdump's -B is in KiB and refuses 0.
  EXPECT_EQ(helperArgs(1048575, 100, "f")[3], "1023");
  EXPECT_EQ(helperArgs(1023, 100, "f")[3], "1");
  EXPECT_EQ(helperArgs(8388608, 65552, "f")[3], "8192");
  EXPECT_EQ(helperArgs(8388608, 65552, "f")[5], "65552");
}

TEST(CheckExePermissions, CraftedFiles) {
  std::string dir = testutil::MakeTempDir("twa-perm");
  std::string f = dir + "/helper";
  spit(f, "#!/bin/sh\n");
  struct Case {
    mode_t mode;
    const char* text;
    bool strictOk, looseOk;
  } cases[] = {
      {0500, "r-x------", true, true},   {0700, "rwx------", false, true},
      {0750, "rwxr-x---", false, true},  {0754, "rwxr-xr--", false, true},
      {0400, "r--------", false, true},  {0000, "---------", false, true},
      {0770, "rwxrwx---", false, false}, {0775, "rwxrwxr-x", false, false},
      {0755, "rwxr-xr-x", false, false}, {0756, "rwxr-xrw-", false, false},
      {0751, "rwxr-x--x", false, false}, {04750, "rwxr-x---", false, true},
      {02500, "r-x------", true, true},  {01777, "rwxrwxrwx", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
    Error strict = CheckExePermissions(f, true);
    Error loose = CheckExePermissions(f, false);
    EXPECT_EQ(strict.IsNil(), c.strictOk) << strict.Message();
    EXPECT_EQ(loose.IsNil(), c.looseOk) << loose.Message();
    if (!c.strictOk) {
      EXPECT_EQ(strict.Message(), "File permissions for \"" + f + "\" are \"" + c.text +
                                      "\" and expected \"r-x------\"");
    }
    if (!c.looseOk) {
      EXPECT_EQ(loose.Message(), "File permissions for \"" + f + "\" are \"" + c.text +
                                     "\" and that's more permissive than \"rwxr-xr--\"");
    }
  }

  // Beside the bits: the file itself (no link), its owner and its directory.
  ASSERT_EQ(chmod(f.c_str(), 0750), 0);
  ASSERT_EQ(symlink(f.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0750), 0);
  EXPECT_EQ(CheckExePermissions(dir + "/link", false).Message(),
            "File \"" + dir + "/link\" is a symbolic link");
  EXPECT_EQ(CheckExePermissions(dir + "/sub", false).Message(),
            "File \"" + dir + "/sub\" is not a regular file");
  struct DirCase {
    mode_t mode;
    const char* why;  // "" when the helper passes
  } dirs[] = {{0700, ""}, {0755, ""}, {0775, "may be written by other users (mode 0775)"},
              {01777, "may be written by other users (mode 1777)"},
              {0757, "may be written by other users (mode 0757)"}};
  for (const DirCase& c : dirs) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    Error e = CheckExePermissions(f, false);
    if (c.why[0] == '\0') {
      EXPECT_TRUE(e.IsNil()) << e.Message();
    } else {
      EXPECT_EQ(e.Message(), "File \"" + f + "\" is in a directory the agent cannot trust: directory " +
                                 dir + " " + c.why);
    }
  }
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  if (geteuid() == 0) {
    // Another user's helper, or one in another user's directory.
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CheckExePermissions(f, false).Message(),
              "File \"" + f + "\" is owned by uid 65534, not by root or the agent's user");
    ASSERT_EQ(chown(f.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CheckExePermissions(f, false).Message(),
              "File \"" + f + "\" is in a directory the agent cannot trust: directory " + dir +
                  " is owned by uid 65534, not by root or the agent's user");
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  }

  EXPECT_EQ(CheckExePermissions(dir + "/none", false).Message(),
            "Could not stat() file \"" + dir + "/none\": No such file or directory");
  EXPECT_EQ(CheckExePermissions(dir + "/none", true).Message(),
            "Could not stat() file \"" + dir + "/none\": No such file or directory");
  testutil::RemoveTree(dir);
}

CaptureSettings helperSettings(std::shared_ptr<Recorder> rec) {
  CaptureSettings s;
  s.bufferSize = 8388608;
  s.snapLen = 65552;
  s.handlerFactory = RecordingHandler::Factory(std::move(rec));
  // The stand-in helper's own settings; it gets no other variable.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).starts_with("TWA_FAKE_HELPER_")) s.helperEnv.push_back(*e);
  return s;
}

TEST(NewTcpDumpHelper, ExecFailureLeavesNothingOpen) {
  std::string dir = testutil::MakeTempDir("twa-helper");
  std::string notExec = dir + "/plain";
  spit(notExec, "#!/bin/sh\nexit 0\n", 0644);
  auto rec = std::make_shared<Recorder>();
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {{dir + "/missing", "No such file or directory"},
               {notExec, "Permission denied"},
               {dir, "Permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto before = openFds();
    auto r = NewTcpDumpHelper(c.path, "127.0.0.1:6379", helperSettings(rec));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().IPv6issue);
    EXPECT_EQ(r.error().Message(), "Pcap Helper exec \"" + c.path + "\" failed: " + c.why);
    for (const std::string& fd : openFds())
      EXPECT_TRUE(before.count(fd)) << "fd " << fd << " left open";
  }
  testutil::RemoveTree(dir);
}

TEST(NewTcpDumpHelper, BindingsWithoutEndpointsStartNothing) {
  std::string dir = testutil::MakeTempDir("twa-helper");
  std::string script = dir + "/helper";
  spit(script, "#!/bin/sh\ntouch " + dir + "/started\n", 0750);
  auto rec = std::make_shared<Recorder>();
  // An IPv6 binding without IPv6 support yields no endpoint on any device.
  auto r = NewTcpDumpHelper(script, "[2001:db8::5]:6379", helperSettings(rec));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("composeBPF error: any(", 0), 0u) << r.error().Message();
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(access((dir + "/started").c_str(), F_OK), 0);
  testutil::RemoveTree(dir);
}

TEST(NewTcpDumpHelper, HelperGetsNoneOfTheAgentsEnvironment) {
  std::string dir = testutil::MakeTempDir("twa-helper");
  std::string script = dir + "/helper";
  spit(script, "#!/bin/sh\nenv > " + dir + "/env.tmp && mv " + dir + "/env.tmp " + dir + "/env\n", 0750);
  setenv("TW_API_TOKEN", "token-not-for-the-helper", 1);
  auto rec = std::make_shared<Recorder>();
  CaptureSettings s = helperSettings(rec);
  s.helperEnv = {"TZ=UTC"};
  auto r = NewTcpDumpHelper(script, "127.0.0.1:6379", s);
  unsetenv("TW_API_TOKEN");
  ASSERT_TRUE(testutil::Eventually([&] { return access((dir + "/env").c_str(), F_OK) == 0; }));
  std::string env = slurp(dir + "/env");
  // What sh itself adds (PWD, SHLVL, _) aside, only what was given.
  EXPECT_EQ(env.find("token-not-for-the-helper"), std::string::npos) << env;
  std::stringstream lines(env);
  std::set<std::string> names;
  for (std::string l; std::getline(lines, l);) names.insert(l.substr(0, l.find('=')));
  names.erase("PWD");
  names.erase("SHLVL");
  names.erase("_");
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "TZ"})) << env;
  EXPECT_FALSE(r.has_value());  // it wrote no capture stream
  testutil::RemoveTree(dir);
}

// The children of a process (all its threads').
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::stringstream ss(slurp(task + "/" + e->d_name + "/children"));
    for (pid_t c; ss >> c;) out.push_back(c);
  }
  closedir(d);
  return out;
}

// The stand-in helper (fake_helper.cc) over one exchange on 127.0.0.1:6379
// in the second cooked format, as tcpdump -i any writes it.
class FakeHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir("twa-helper");
    testutil::CaptureWriter w(testutil::kLinkCooked2);
    auto seg = [](bool req, uint16_t flags, uint32_t seq, uint32_t ack, std::string payload) {
      testutil::Segment s;
      s.src = s.dst = "127.0.0.1";
      s.sport = req ? 40000 : 6379;
      s.dport = req ? 6379 : 40000;
      s.flags = flags;
      s.seq = seq;
      s.ack = ack;
      s.payload = std::move(payload);
      return testutil::CookedFrame2(testutil::IpPacket(s));
    };
    w.Add(seg(true, testutil::kSyn, 100, 0, ""), 1700000000, 0);
    w.Add(seg(false, testutil::kSyn | testutil::kAck, 500, 101, ""), 1700000000, 10);
    w.Add(seg(true, testutil::kAck, 101, 501, ""), 1700000000, 20);
    w.Add(seg(true, testutil::kAckPsh, 101, 501, "*1\r\n$4\r\nPING\r\n"), 1700000000, 30);
    w.Add(seg(false, testutil::kAckPsh, 501, 115, "+PONG\r\n"), 1700000000, 40);
    testutil::Bytes all = w.Serialize();
    spit(dir_ + "/header.bin", std::string(all.begin(), all.begin() + 24));
    spit(dir_ + "/records.bin", std::string(all.begin() + 24, all.end()));
  }
  void TearDown() override {
    unsetenv("TWA_FAKE_HELPER_DIR");
    unsetenv("TWA_FAKE_HELPER_MODE");
    testutil::RemoveTree(dir_);
  }

  // The helper's path, set to end as mode says ("exit:N" or "loop").
  std::string helper(const std::string& mode) {
    setenv("TWA_FAKE_HELPER_DIR", dir_.c_str(), 1);
    setenv("TWA_FAKE_HELPER_MODE", mode.c_str(), 1);
    return TWA_FAKE_HELPER;
  }

  std::string dir_;
};

// The signal numbers set in a /proc status mask line ("SigBlk:\t0000...").
std::set<int> maskOf(const std::string& status, const std::string& name) {
  size_t at = status.find(name + ":");
  if (at == std::string::npos) return {};
  uint64_t bits = std::strtoull(status.c_str() + at + name.size() + 1, nullptr, 16);
  std::set<int> out;
  for (int i = 0; i < 64; i++) {
    if (bits & (uint64_t{1} << i)) out.insert(i + 1);
  }
  return out;
}

TEST_F(FakeHelper, StreamReadExitLoggedAgentInterrupted) {
  std::atomic<int>& ints = interrupts();
  const int before = ints.load();
  testutil::LogCapture logs(log::INFO);
  auto rec = std::make_shared<Recorder>();

  // The agent's threads block SIGINT and SIGTERM, and something may have
  // ignored SIGPIPE: the helper must start with neither.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  int leak = open("/dev/zero", O_RDONLY);  // not close-on-exec
  const std::string path = helper("exit:3");
  auto r = NewTcpDumpHelper(path, "127.0.0.1:6379", helperSettings(rec));
  close(leak);
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto s = *r;
  EXPECT_EQ(s->Device(), "helper");
  ASSERT_EQ(s->Bindings().size(), 1u);
  EXPECT_EQ(s->Bindings()[0].String(), "127.0.0.1:6379");

  s->Run(100);  // to the end of the stream
  auto conns = rec->Conns();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].requestBytes, "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(conns[0].responseBytes, "+PONG\r\n");

  EXPECT_TRUE(testutil::Eventually([&] {
    return logs.Has("tw-dump finished with exit code: exit status 3");
  })) << logs.Text();
  EXPECT_TRUE(testutil::Eventually([&] { return ints.load() == before + 1; })) << "no interrupt";
  EXPECT_TRUE(testutil::Eventually([&] { return logs.Has("helper: listening"); })) << logs.Text();

  // Exactly the arguments, each one whole.
  std::string filter = slurp(dir_ + "/args");
  std::vector<std::string> args;
  std::stringstream ss(filter);
  for (std::string a; std::getline(ss, a);) args.push_back(a);
  EXPECT_EQ(args, helperArgs(8388608, 65552,
                             "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379) or "
                             "(src host 127.0.0.1 and src port 6379))"));

  std::string sigs = slurp(dir_ + "/sigs");
  EXPECT_TRUE(maskOf(sigs, "SigBlk").empty()) << sigs;
  std::set<int> ignored = maskOf(sigs, "SigIgn");
  for (int sig : {SIGINT, SIGTERM, SIGPIPE})
    EXPECT_FALSE(ignored.count(sig)) << sig << "\n" << sigs;

  // Standard input from /dev/null, output and error on two pipes, and none
  // of the agent's descriptors.
  std::map<std::string, std::string> fds;
  std::stringstream fs(slurp(dir_ + "/fds"));
  for (std::string fd, target; fs >> fd >> target;) fds[fd] = target;
  EXPECT_EQ(fds.size(), 3u) << slurp(dir_ + "/fds");
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"].rfind("pipe:", 0), 0u) << fds["1"];
  EXPECT_EQ(fds["2"].rfind("pipe:", 0), 0u) << fds["2"];
  EXPECT_NE(fds["1"], fds["2"]);
}

TEST_F(FakeHelper, SnifferEndKillsHelper) {
  std::atomic<int>& ints = interrupts();
  const int before = ints.load();
  testutil::LogCapture logs(log::INFO);
  auto rec = std::make_shared<Recorder>();
  // Keeps writing (the same records again) until it is killed.
  const std::string path = helper("loop");
  auto r = NewTcpDumpHelper(path, "127.0.0.1:6379", helperSettings(rec));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::thread run([s = *r] { s->Run(100); });
  ASSERT_TRUE(rec->WaitCalls(0, 1, 10s));
  StopAllSniffers();
  run.join();
  EXPECT_TRUE(testutil::Eventually([&] { return logs.Has("sniffer exited, killing helper"); }))
      << logs.Text();
  EXPECT_TRUE(testutil::Eventually([&] {
    return logs.Has("tw-dump finished with exit code: signal: killed");
  })) << logs.Text();
  EXPECT_TRUE(testutil::Eventually([&] { return ints.load() == before + 1; }));
  EXPECT_FALSE(logs.Has("tw-dump exited"));
}

TEST_F(FakeHelper, HelperThatWritesNoStream) {
  testutil::LogCapture logs(log::INFO);
  std::string path = dir_ + "/helper";
  spit(path, "#!/bin/sh\necho 'helper: cannot capture' >&2\nexit 1\n", 0750);
  auto rec = std::make_shared<Recorder>();
  auto r = NewTcpDumpHelper(path, "127.0.0.1:6379", helperSettings(rec));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("OpenOffline<\"" + path + "\"> failed: ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(testutil::Eventually(
      [&] { return logs.Has("tw-dump finished with exit code: exit status 1"); }));
  EXPECT_TRUE(logs.Has("helper: cannot capture"));
  EXPECT_TRUE(testutil::Eventually([&] { return logs.Has("tw-dump exited"); }));
}

// --- the real helper -------------------------------------------------------------

constexpr uid_t kNobody = 65534;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            const std::string& output) {
  std::vector<char*> a;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<std::string> envs(extraEnv);
  for (char** e = environ; *e; e++) envs.push_back(*e);
  std::vector<char*> env;
  for (std::string& s : envs) env.push_back(s.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status of pid, or -1 when it does not end in time (it is then killed).
int waitFor(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The parent half: a redis-server, a copy of tcpdump that only its group may
// run, with the capture capabilities as file capabilities, and the agent (the
// HelperAgent test below, in a process of its own) as the user nobody. The
// agent captures through the helper while redis-benchmark runs; when the
// helper is interrupted it flushes, exits, and the agent must have seen
// every command the server counted.
TEST(HelperMode, UnprivilegedAgentWithTcpdumpCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* tool :
       {"/usr/bin/tcpdump", "/usr/sbin/setcap", "/usr/bin/setpriv", "/usr/bin/redis-server",
        "/usr/bin/redis-benchmark", "/usr/bin/redis-cli"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
  }
  std::string dir = testutil::MakeTempDir("twa-helper-mode");
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string tcpdump = dir + "/tcpdump";
  ASSERT_TRUE(testutil::Sh("cp /usr/bin/tcpdump " + tcpdump));
  ASSERT_EQ(chown(tcpdump.c_str(), 0, kNobody), 0);
  ASSERT_EQ(chmod(tcpdump.c_str(), 0750), 0);
  if (!testutil::Sh("setcap cap_net_raw,cap_net_admin+eip " + tcpdump)) {
    testutil::RemoveTree(dir);
    GTEST_SKIP() << "this file system takes no file capabilities";
  }
  std::string out = dir + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(chown(out.c_str(), kNobody, kNobody), 0);

  const int port = testutil::FreePort();
  const std::string sock = dir + "/redis.sock";
  pid_t redis =
      spawn({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--unixsocket",
             sock, "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", dir},
            {}, dir + "/redis.log");
  ASSERT_GT(redis, 0);
  ASSERT_TRUE(
      testutil::Eventually([&] { return testutil::Sh("redis-cli -s " + sock + " ping"); }, 10s));
  // The reset counts itself; the count read at the end leaves it out.
  ASSERT_TRUE(testutil::Sh("redis-cli -s " + sock + " config resetstat"));

  const std::string log = dir + "/agent.log";
  pid_t agent =
      spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
             testutil::SelfExe(), "--gtest_filter=HelperAgent.*"},
            {"TWA_HELPER_AGENT_DIR=" + dir, "TWA_HELPER_AGENT_PORT=" + std::to_string(port)}, log);
  ASSERT_GT(agent, 0);
  // The helper is listening once tcpdump says so (its standard error reaches
  // the agent's log). tcpdump holds its output until a few KiB are pending,
  // so a little traffic first lets the agent open the stream.
  bool listening = testutil::Eventually(
      [&] { return slurp(log).find("listening on any") != std::string::npos; });
  bool running = listening && testutil::Eventually([&] {
                   testutil::Sh("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " ping");
                   return slurp(log).find("helper sniffer running") != std::string::npos;
                 });
  if (running) {
    EXPECT_TRUE(testutil::Sh("redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) +
                             " -n 2000 -c 4 -q -t set,get,lpush,ping"));
    EXPECT_TRUE(testutil::Sh("redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) +
                             " -n 4000 -c 8 -P 16 -q -t set,get"));
    // Let libpcap hand over its last partly filled block, then end the helper
    // the way an operator would.
    std::this_thread::sleep_for(1300ms);
  }
  std::vector<pid_t> helpers = childrenOf(agent);
  EXPECT_EQ(helpers.size(), 1u);
  for (pid_t h : helpers) kill(h, SIGINT);
  int status = waitFor(agent, 60s);
  std::string agentLog = slurp(log);
  EXPECT_TRUE(listening) << agentLog;
  EXPECT_TRUE(running) << agentLog;
  EXPECT_EQ(status, 0) << agentLog;

  ASSERT_EQ(
      std::system(
          ("redis-cli -s " + sock +
           " info commandstats | tr -d '\\r' | sed -e '/^cmdstat_config|resetstat:calls=1,/d' > " +
           dir + "/commandstats.txt")
              .c_str()),
      0);
  uint64_t server = testing::ServerTotal(dir + "/commandstats.txt");
  uint64_t seen = std::strtoull(slurp(out + "/commands").c_str(), nullptr, 10);
  EXPECT_GT(server, 6000u);
  EXPECT_EQ(seen, server) << agentLog;
  EXPECT_NE(agentLog.find("0 packets dropped by kernel"), std::string::npos) << agentLog;
  kill(redis, SIGTERM);
  waitFor(redis, 10s);
  testutil::RemoveTree(dir);
}

// Keeps each connection's request bytes and nothing else: light enough that
// the agent keeps up with the helper on a busy machine.
class RequestBytes : public TcpConnectionHandler {
 public:
  explicit RequestBytes(std::shared_ptr<std::string> bytes) : bytes_(std::move(bytes)) {}
  void OnClear() override {}
  void OnConninfo(const MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(pcap::PacketTime, TcpReader* r) override {
    if (!r) return DecoderNeedMore;
    size_t at = bytes_->size();
    bytes_->resize(at + r->RemainingBytes());
    auto got = r->Read({reinterpret_cast<uint8_t*>(bytes_->data() + at), bytes_->size() - at});
    bytes_->resize(at + got.n);
    r->Clear();
    return DecoderDone;
  }
  DecoderResponse OnResponse(pcap::PacketTime, TcpReader* r) override {
    if (r) r->Clear();
    return DecoderDone;
  }

 private:
  std::shared_ptr<std::string> bytes_;
};

// Every log line recorded and also written to standard error (the parent
// reads it there).
class TeeLog : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_.append(line);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The agent half; runs only when started by the test above.
TEST(HelperAgent, CapturesThroughTheHelper) {
  const char* dirEnv = std::getenv("TWA_HELPER_AGENT_DIR");
  const char* portEnv = std::getenv("TWA_HELPER_AGENT_PORT");
  if (!dirEnv || !portEnv) GTEST_SKIP() << "part of HelperMode.UnprivilegedAgentWithTcpdumpCopy";
  const std::string dir = dirEnv;
  TeeLog logs;
  log::SetSink(&logs);
  ASSERT_NE(geteuid(), 0u);
  // This process cannot capture by itself.
  EXPECT_FALSE(CustomPcapOpenLive("any", 1 << 20, 65535, false, 10).has_value());
  EXPECT_TRUE(CheckExePermissions(dir + "/tcpdump", false).IsNil());
  std::atomic<int>& ints = interrupts();

  // The default capture-buflen: an 8 MiB ring in tcpdump.
  CaptureSettings settings;
  settings.bufferSize = 8388608;
  settings.snapLen = 65552;
  std::mutex mu;
  std::vector<std::shared_ptr<std::string>> conns;
  settings.handlerFactory = [&] {
    auto bytes = std::make_shared<std::string>();
    std::lock_guard lk(mu);
    conns.push_back(bytes);
    return std::make_unique<RequestBytes>(bytes);
  };
  auto r = NewTcpDumpHelper(dir + "/tcpdump", std::string("127.0.0.1:") + portEnv, settings);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  fprintf(stderr, "helper sniffer running\n");
  fflush(stderr);
  (*r)->Run(1000);  // until the helper ends and its stream with it

  uint64_t commands = 0;
  for (const auto& c : conns) {
    bool bad = false;
    size_t rest = 0;
    commands += testing::CountCommands(*c, &rest, &bad);
    EXPECT_FALSE(bad);
    EXPECT_EQ(rest, 0u);
  }
  spit(dir + "/out/commands", std::to_string(commands));
  EXPECT_TRUE(testutil::Eventually([&] {
    return logs.Text().find("tw-dump finished with exit code: <nil>") != std::string::npos;
  })) << logs.Text();
  EXPECT_TRUE(testutil::Eventually([&] { return ints.load() == 1; }))
      << "the helper's end interrupts the agent";
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace twa::sniffer
