#include "sniffer/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ownfile.h"
#include "log/log.h"
#include "supervise/signals.h"


namespace twa::sniffer {
namespace {

// The running helper, shared by the exit watcher and the waiter.
struct helperProcess {
  pid_t pid = -1;
  std::mutex mu;
  bool exited = false;  // under mu; once set, pid may be reaped and reused
  Signal cancelled;

  // Kills the helper unless it has already ended; fires cancelled once.
  void cancel() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!exited) kill(pid, SIGKILL);
    }
    cancelled.Close();
  }
};

// The wait status as the agent reports it: <nil>, "exit status N" or
// "signal: killed".
Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    if (WCOREDUMP(status)) name += " (core dumped)";
    return Errorf("signal: %s", name);
  }
  return Errorf("wait status %d", status);
}

// Copies the helper's diagnostics to the log, a line at a time.
void forwardStderr(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      if (log::Level() > log::DISABLED) log::internal::OutputBase(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty() && log::Level() > log::DISABLED) log::internal::OutputBase(pending);
  close(fd);
}

// Starts path with argv as given, standard input from /dev/null, standard
// output and error on the given descriptors and no other descriptor open.
// The helper starts with no signal blocked and the default actions, whatever
// the agent's thread or its parent set up: an ignored SIGPIPE would keep it
// writing after its reader is gone.
std::expected<pid_t, Error> spawnHelper(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv, int out, int err) {
  std::vector<std::string> envText{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error(strerror(rc)));
  return pid;
}

}  // namespace

std::vector<std::string> helperArgs(int bufferSize, int snapLen, const std::string& filter) {
  return {"-i", "any", "-B", std::to_string(std::max(bufferSize / 1024, 1)),
          "-s", std::to_string(snapLen), "-q", "-p", "-n", "-U", "-w", "-", "-f", filter};
}

SnifferResult NewTcpDumpHelper(const std::string& helperPath, const std::string& bindingList,
                               const CaptureSettings& settings) {
  Netdevice dev = DenormalizeBindings(bindingList, settings.supportIPv6, true, "any");
  // Captures on all devices come in a cooked format, so VLAN terms cannot apply.
  auto bpf = composeBPF(settings.vlanLevel, settings.vlanId, settings.subsampling,
                        pcap::kDltLinuxSll, dev);
  if (!bpf) return std::unexpected(SnifferError{bpf.error()});

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    return std::unexpected(SnifferError{Errorf("error creating pipe: %s", strerror(errno))});
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    Error err = Errorf("error creating pipe: %s", strerror(errno));
    close(outPipe[0]);
    close(outPipe[1]);
    return std::unexpected(SnifferError{err});
  }
  auto pid = spawnHelper(helperPath, helperArgs(settings.bufferSize, settings.snapLen, bpf->filter),
                         settings.helperEnv, outPipe[1], errPipe[1]);
  // The helper holds its own copies of the write ends; ours would keep the
  // stream from ever reaching its end.
  close(outPipe[1]);
  close(errPipe[1]);
  if (!pid) {
    close(outPipe[0]);
    close(errPipe[0]);
    return std::unexpected(
        SnifferError{Errorf("Pcap Helper exec %q failed: %s", helperPath, pid.error().Message())});
  }
  auto helper = std::make_shared<helperProcess>();
  helper->pid = *pid;
  std::thread(forwardStderr, errPipe[0]).detach();

  auto exited = std::make_shared<Signal>();
  std::thread([helper, exited] {
    Select sel;
    sel.Recv(*exited).Recv(helper->cancelled);
    if (sel.Wait() == 0) {
      log::Println("sniffer exited, killing helper");
      helper->cancel();
    } else {
      log::Println("tw-dump exited");
    }
  }).detach();
  std::thread([helper] {
    // Learn that the helper ended without reaping it, so that a kill racing
    // with its end can never reach another process that got its pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(helper->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> l(helper->mu);
      helper->exited = true;
    }
    int status = 0;
    Error err;
    if (waitpid(helper->pid, &status, 0) == helper->pid) {
      err = exitError(status);
    } else {
      err = Errorf("wait: %s", strerror(errno));
    }
    log::Printf("tw-dump finished with exit code: %v", err);
    supervise::SelfInterrupt();
    // Nothing left to kill; lets the exit watcher go.
    helper->cancel();
  }).detach();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  FILE* stream = fdopen(outPipe[0], "rb");
  if (!stream) {
    Error err = Errorf("OpenOffline<%q> failed: %s", helperPath, strerror(errno));
    close(outPipe[0]);
    helper->cancel();
    return std::unexpected(SnifferError{err});
  }
  auto p = pcap::Pcap::OpenOffline("", stream);
  if (!p) {
    fclose(stream);
    // Nothing will read what it writes: stop it rather than leave it running.
    helper->cancel();
    return std::unexpected(
        SnifferError{Errorf("OpenOffline<%q> failed: %s", helperPath, p.error().Message())});
  }
  // The helper filters already: no filter on the stream.
  auto s =
      TcpConnectionSniffer::New("helper", std::make_shared<pcap::LibpcapTcpPacketGenerator>(*p),
                                dev.Binds, settings.handlerFactory);
  s->supportIPv6 = settings.supportIPv6;
  s->captureResponses = settings.captureResponses;
  s->synResponseChan = settings.latency;
  s->exitedCh = exited;
  return s;
}

Error CheckExePermissions(const std::string& path, bool strict) {
  // The file itself, not what a link points to.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return Errorf("Could not stat() file %q: %s", path, strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Errorf("File %q is a symbolic link", path);
  if (!S_ISREG(st.st_mode)) return Errorf("File %q is not a regular file", path);
  // Whoever may rewrite the helper or its directory would run code with its
  // capture rights: only root or the agent's own user.
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return Errorf("File %q is owned by uid %d, not by root or the agent's user", path, st.st_uid);
  {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    auto d = OpenOwnDir(dir);
    if (!d) return Errorf("File %q is in a directory the agent cannot trust: %s", path, d.error());
    close(*d);
  }
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string perm;
  for (int i = 0; i < 9; i++) perm += (st.st_mode & (0400 >> i)) ? kLetters[i] : '-';
  if (strict) {
    static const std::string kStrict = "r-x------";
    if (perm != kStrict) {
      return Errorf("File permissions for %q are %q and expected %q", path, perm, kStrict);
    }
    return {};
  }
  static const std::string kMost = "rwxr-xr--";
  for (size_t i = 0; i < 9; i++) {
    if (perm[i] != '-' && kMost[i] == '-') {
      return Errorf("File permissions for %q are %q and that's more permissive than %q", path, perm,
                    kMost);
    }
  }
  return {};
}

}  // namespace twa::sniffer
