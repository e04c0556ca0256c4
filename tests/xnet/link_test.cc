#include "xnet/link.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "testutil/log_capture.h"
#include "xnet/testpeers.h"

namespace twa::xnet {
namespace {

using namespace std::chrono_literals;
using testpeers::TempDir;

// A listener on a Unix-domain socket in this process, keeping every
// connection it accepts until it is destroyed.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    unlink(path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~UnixListener() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : conns_) close(c);
    unlink(path_.c_str());
  }
  // The k-th accepted connection (from 0), or -1 after the limit.
  int Conn(size_t k, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return conns_.size() > k; })) return -1;
    return conns_[k];
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return conns_.size();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
};

bool WaitClosed(Signal& s, std::chrono::milliseconds limit = 10s) {
  Select sel;
  sel.Recv(s).Timeout(limit);
  return sel.Wait() == 0;
}

std::string Status(const std::string& name) {
  auto e = checkin::Lookup(name);
  return e ? e->Status : "";
}

bool WaitStatus(const std::string& name, const std::string& want,
                std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Status(name) == want) return true;
    std::this_thread::sleep_for(5ms);
  }
  return Status(name) == want;
}

// Runs the link's body on a thread the test joins.
struct Body {
  std::thread t;
  Spawner spawner() {
    return [this](std::function<void()> body) { t = std::thread(std::move(body)); };
  }
  ~Body() {
    if (t.joinable()) t.join();
  }
};

const LinkTiming kFast{5ms, 5ms, 240};

TEST(LinkResolve, Names) {
  struct Case {
    std::string name;
    std::string want;  // empty: "invalid socket name"
  };
  std::vector<Case> cases = {
      {"  /run/tw/queryagent_12/ipc \n", "/run/tw/queryagent_12/ipc"},
      {"relative/ipc", "relative/ipc"},
      {"", ""},
      {" \t ", ""},
      {"/// ", ""},
      {"-+-", ""},
      {"/run/a?b/ipc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "invalid socket name");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(LinkDial, MissingSocketTimesOutAfterItsTimeout) {
  TempDir dir;
  std::string path = dir.File("ipc");
  auto start = std::chrono::steady_clock::now();
  auto r = DialTimeout(path, 100ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_FALSE(r.error().Temporary());
  EXPECT_EQ(r.error().Error(), "Timed out waiting for pipe '" + path + "' to come available");
  EXPECT_GE(took, 95ms);
}

TEST(LinkDial, SocketWithoutListenerIsRetried) {
  TempDir dir;
  std::string path = dir.File("ipc");
  { UnixListener gone(path); }
  // A socket file nobody listens on any more.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  auto r = DialTimeout(path, 50ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
}

TEST(LinkDial, ListenerThatComesUpInTime) {
  TempDir dir;
  std::string path = dir.File("ipc");
  std::unique_ptr<UnixListener> l;
  std::thread later([&] {
    std::this_thread::sleep_for(150ms);
    l = std::make_unique<UnixListener>(path);
  });
  auto r = DialTimeout(path, 5s);
  later.join();
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ((*r)->RemoteAddr().String(), path);
  EXPECT_EQ((*r)->RemoteAddr().Network(), "pipe");
}

TEST(LinkDial, ErrorsThatEndTheDial) {
  TempDir dir;
  std::string longPath = dir.File(std::string(120, 'x'));
  auto r = DialTimeout(longPath, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "Invalid pipe address '" + longPath + "'.");
  EXPECT_FALSE(r.error().Timeout());

  std::ofstream(dir.File("file")) << "x";
  auto start = std::chrono::steady_clock::now();
  r = DialTimeout(dir.File("file") + "/ipc", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "dial unix " + dir.File("file") + "/ipc: connect: not a directory");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(LinkConn, ReadWriteDeadlinesAndClose) {
  TempDir dir;
  std::string path = dir.File("ipc");
  UnixListener l(path);
  auto r = DialTimeout(path, 1s);
  ASSERT_TRUE(r.has_value());
  PipeConn& c = **r;
  int peer = l.Conn(0);
  ASSERT_GE(peer, 0);

  auto w = c.Write("hello", 5);
  EXPECT_EQ(w.n, 5u);
  EXPECT_FALSE(w.err);
  char buf[16];
  ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 5);
  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  auto rd = c.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, rd.n), "abc");

  // A deadline ahead limits the wait.
  c.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto start = std::chrono::steady_clock::now();
  rd = c.Read(buf, sizeof buf);
  ASSERT_TRUE(rd.err);
  EXPECT_TRUE(rd.err->Timeout());
  EXPECT_EQ(rd.err->msg, "Pipe IO timed out waiting for '" + path + "'");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

  // One already past sets no limit.
  c.SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  std::thread sender([&] {
    std::this_thread::sleep_for(100ms);
    send(peer, "z", 1, 0);
  });
  rd = c.Read(buf, sizeof buf);
  sender.join();
  EXPECT_FALSE(rd.err);
  EXPECT_EQ(std::string(buf, rd.n), "z");

  // Close from another thread ends a blocked read as the end of the stream.
  c.SetDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    c.Close();
  });
  rd = c.Read(buf, sizeof buf);
  closer.join();
  ASSERT_TRUE(rd.err);
  EXPECT_TRUE(rd.err->eof);
  EXPECT_EQ(rd.err->msg, "EOF");
  w = c.Write("x", 1);
  EXPECT_TRUE(w.err);
}

TEST(LinkConn, PeerCloseIsTheEndOfTheStream) {
  TempDir dir;
  std::string path = dir.File("ipc");
  UnixListener l(path);
  auto r = DialTimeout(path, 1s);
  ASSERT_TRUE(r.has_value());
  int peer = l.Conn(0);
  send(peer, "q", 1, 0);
  shutdown(peer, SHUT_RDWR);
  char buf[4];
  auto rd = (*r)->Read(buf, sizeof buf);
  EXPECT_EQ(rd.n, 1u);
  rd = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(rd.err);
  EXPECT_TRUE(rd.err->eof);
}

// A listener run by python3 as the user nobody; it appends a line to a file
// for every connection it accepts.
class NobodyListener {
 public:
  NobodyListener(const std::string& dir, const std::string& path) : log_(dir + "/accepts") {
    std::string prog =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.bind(sys.argv[1]); s.listen(64)\n"
        "open(sys.argv[2]+'.ready','w').close()\n"
        "while True:\n"
        "  c,_=s.accept()\n"
        "  f=open(sys.argv[2],'a'); f.write('x\\n'); f.close(); c.close()\n";
    proc_.Start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                 "/usr/bin/python3", "-c", prog, path, log_});
    ready_ = testpeers::WaitForFile(log_ + ".ready");
  }
  bool Ready() const { return ready_; }
  size_t Accepts() {
    std::ifstream f(log_);
    size_t n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
  }

 private:
  std::string log_;
  testpeers::Process proc_;
  bool ready_ = false;
};

// A directory the user nobody may create sockets in.
std::string SharedDir(const TempDir& dir) {
  chmod(dir.Path().c_str(), 0777);
  return dir.Path();
}

TEST(LinkDial, RefusesAListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as nobody";
  TempDir dir;
  std::string path = SharedDir(dir) + "/ipc";
  NobodyListener nobody(dir.Path(), path);
  ASSERT_TRUE(nobody.Ready());
  auto r = DialTimeout(path, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().refused);
  EXPECT_FALSE(r.error().Timeout());
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  EXPECT_NE(r.error().msg.find("refusing the listener on " + path + ": its process "),
            std::string::npos)
      << r.error().msg;
  EXPECT_NE(r.error().msg.find(Format("runs as uid %d, not as root or as uid 0", pw->pw_uid)),
            std::string::npos)
      << r.error().msg;
}

TEST(ConnectAgents, NoHandlersEndsAtOnce) {
  TempDir dir;
  UnixListener l(dir.File("ipc"));
  AgentLink link = ConnectAgents(dir.File("ipc"), "linkNoHandlers", true, nullptr, {});
  EXPECT_TRUE(WaitClosed(*link.done, 1ms));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(l.Accepted(), 0u);
  EXPECT_EQ(Status("linkNoHandlers"), "");
}

TEST(ConnectAgents, FinishedHandlerLeavesTheConnectionToTheOthers) {
  TempDir dir;
  std::string path = dir.File("ipc");
  UnixListener l(path);
  Signal secondMayEnd;
  std::atomic<int> firstRuns{0}, secondRuns{0};
  std::atomic<bool> secondReturned{false};
  std::vector<CommFunc> handlers = {
      [&](PipeConn& c, multicloseChanType&) -> CommFuncExitcode {
        ++firstRuns;
        c.Write("1", 1);
        return kCommFinished;
      },
      [&](PipeConn& c, multicloseChanType& restart) -> CommFuncExitcode {
        ++secondRuns;
        Select sel;
        sel.Recv(secondMayEnd).Recv(restart.Ch());
        sel.Wait();
        // Still connected after the first handler finished.
        auto w = c.Write("2", 1);
        EXPECT_FALSE(w.err);
        secondReturned = true;
        return kCommFinished;
      }};
  Body body;
  AgentLink link = ConnectAgents(path, "linkFinished", true, body.spawner(), handlers, kFast);
  int peer = l.Conn(0);
  ASSERT_GE(peer, 0);
  char c;
  ASSERT_EQ(recv(peer, &c, 1, 0), 1);
  EXPECT_EQ(c, '1');
  EXPECT_TRUE(WaitStatus("linkFinished", "OK"));
  EXPECT_FALSE(WaitClosed(*link.done, 100ms));
  secondMayEnd.Close();
  ASSERT_EQ(recv(peer, &c, 1, 0), 1);
  EXPECT_EQ(c, '2');
  ASSERT_TRUE(WaitClosed(*link.done));
  EXPECT_TRUE(secondReturned);
  EXPECT_EQ(firstRuns, 1);
  EXPECT_EQ(secondRuns, 1);
  EXPECT_NE(l.Conn(0), -1);  // connected may precede accepted
  EXPECT_EQ(l.Accepted(), 1u);
  body.t.join();
  EXPECT_EQ(Status("linkFinished"), "ExitedOK");
}

TEST(ConnectAgents, ReconnectRestartsEveryHandler) {
  TempDir dir;
  std::string path = dir.File("ipc");
  UnixListener l(path);
  std::atomic<int> aRuns{0}, bRuns{0}, bRestarts{0};
  std::vector<CommFunc> handlers = {
      [&](PipeConn& c, multicloseChanType& restart) -> CommFuncExitcode {
        int run = ++aRuns;
        if (run == 1) return kCommReconnect;
        // Second connection: read until the link closes it.
        (void)restart;
        char buf[8];
        while (!c.Read(buf, sizeof buf).err) {
        }
        return kCommReconnect;
      },
      [&](PipeConn&, multicloseChanType& restart) -> CommFuncExitcode {
        ++bRuns;
        Select sel;
        sel.Recv(restart.Ch());
        sel.Wait();
        ++bRestarts;
        return kCommReconnect;
      }};
  Body body;
  AgentLink link = ConnectAgents(path, "linkReconnect", true, body.spawner(), handlers, kFast);
  ASSERT_GE(l.Conn(1), 0);
  auto end = std::chrono::steady_clock::now() + 10s;
  while ((aRuns < 2 || bRuns < 2) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(aRuns, 2);
  EXPECT_EQ(bRuns, 2);
  EXPECT_EQ(bRestarts, 1);
  link.stop->Close();
  ASSERT_TRUE(WaitClosed(*link.done));
  EXPECT_EQ(bRestarts, 2);
  EXPECT_NE(l.Conn(1), -1);  // connected may precede accepted
  EXPECT_EQ(l.Accepted(), 2u);
  body.t.join();
  EXPECT_EQ(Status("linkReconnect"), "ExitedOK");
}

TEST(ConnectAgents, ShortConnectionsAreRedialledAfterAGrowingPause) {
  TempDir dir;
  std::string path = dir.File("ipc");
  UnixListener l(path);
  std::atomic<int> runs{0};
  // A peer whose every connection is garbled at once.
  std::vector<CommFunc> handlers = {[&](PipeConn&, multicloseChanType&) -> CommFuncExitcode {
    ++runs;
    return kCommReconnect;
  }};
  LinkTiming t = kFast;
  t.retryDelay = 20ms;
  t.healthyAfter = 10s;
  t.maxBackoff = 160ms;
  Body body;
  AgentLink link = ConnectAgents(path, "", true, body.spawner(), handlers, t);
  // Pauses of 20, 40, 80, 160, 160 ... ms: about 8 dials in the first second,
  // where redialling at once would make thousands.
  std::this_thread::sleep_for(1s);
  const int inASecond = runs.load();
  link.stop->Close();
  ASSERT_TRUE(WaitClosed(*link.done));
  body.t.join();
  EXPECT_GE(inASecond, 4);
  EXPECT_LE(inASecond, 12);
}

TEST(ConnectAgents, ShutdownCodeEndsTheLink) {
  TempDir dir;
  std::string path = dir.File("ipc");
  UnixListener l(path);
  std::atomic<bool> otherSawRestart{false};
  std::vector<CommFunc> handlers = {
      [&](PipeConn&, multicloseChanType&) -> CommFuncExitcode { return kCommShutdown; },
      [&](PipeConn&, multicloseChanType& restart) -> CommFuncExitcode {
        Select sel;
        sel.Recv(restart.Ch());
        sel.Wait();
        otherSawRestart = true;
        return kCommReconnect;
      }};
  Body body;
  AgentLink link = ConnectAgents(path, "linkShutdown", true, body.spawner(), handlers, kFast);
  ASSERT_TRUE(WaitClosed(*link.done));
  EXPECT_TRUE(otherSawRestart);
  EXPECT_NE(l.Conn(0), -1);  // connected may precede accepted
  EXPECT_EQ(l.Accepted(), 1u);
}

TEST(ConnectAgents, StopWhileTheSocketIsMissing) {
  TempDir dir;
  std::atomic<int> runs{0};
  std::vector<CommFunc> handlers = {[&](PipeConn&, multicloseChanType&) -> CommFuncExitcode {
    ++runs;
    return kCommReconnect;
  }};
  Body body;
  // The real timings: a dial of 100 ms, then 250 ms apart.
  AgentLink link = ConnectAgents(dir.File("ipc"), "linkMissing", true, body.spawner(), handlers);
  EXPECT_TRUE(WaitStatus("linkMissing", "Error"));
  auto start = std::chrono::steady_clock::now();
  link.stop->Close();
  ASSERT_TRUE(WaitClosed(*link.done));
  body.t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Status("linkMissing"), "Exited");
  // A socket that appears now is never dialled.
  UnixListener l(dir.File("ipc"));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(l.Accepted(), 0u);
}

TEST(ConnectAgents, WarnsEvery240thFailedDial) {
  testutil::LogCapture logs(log::WARN);
  TempDir dir;
  std::vector<CommFunc> handlers = {
      [](PipeConn&, multicloseChanType&) -> CommFuncExitcode { return kCommReconnect; }};
  Body body;
  AgentLink link = ConnectAgents(dir.File("ipc"), "linkWarn", true, body.spawner(), handlers,
                                 LinkTiming{1ms, 1ms, 240});
  auto end = std::chrono::steady_clock::now() + 60s;
  while (logs.Count("error dialing connection:") < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  link.stop->Close();
  ASSERT_TRUE(WaitClosed(*link.done));
  body.t.join();
  EXPECT_EQ(logs.Count("error dialing connection:"), 2);
  EXPECT_TRUE(logs.Has("[WARN] error dialing connection: Timed out waiting for pipe '" +
                       dir.File("ipc") + "' to come available"));
}

TEST(ConnectAgents, RefusedListenerCountsAsAFailedDial) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as nobody";
  testutil::LogCapture logs(log::WARN);
  TempDir dir;
  std::string path = SharedDir(dir) + "/ipc";
  NobodyListener nobody(dir.Path(), path);
  ASSERT_TRUE(nobody.Ready());
  std::atomic<int> runs{0};
  std::vector<CommFunc> handlers = {[&](PipeConn&, multicloseChanType&) -> CommFuncExitcode {
    ++runs;
    return kCommReconnect;
  }};
  Body body;
  AgentLink link = ConnectAgents(path, "linkRefused", true, body.spawner(), handlers,
                                 LinkTiming{100ms, 1ms, 240});
  auto end = std::chrono::steady_clock::now() + 60s;
  while (logs.Count("error dialing connection:") < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  link.stop->Close();
  ASSERT_TRUE(WaitClosed(*link.done));
  body.t.join();
  std::this_thread::sleep_for(200ms);  // the listener's last lines
  size_t accepts = nobody.Accepts();
  int warnings = logs.Count("error dialing connection:");
  // Every accepted connection was one failed dial; the last may have come
  // as the link was stopping and not been counted.
  EXPECT_TRUE(warnings == static_cast<int>(accepts / 240) ||
              warnings == static_cast<int>((accepts - 1) / 240))
      << accepts << " accepts, " << warnings << " warnings";
  EXPECT_GE(warnings, 1);
  EXPECT_EQ(logs.Count("refusing the listener on " + path), 1 + warnings);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Status("linkRefused"), "Exited");
}

}  // namespace
}  // namespace twa::xnet
