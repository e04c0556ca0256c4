#include "supervise/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/fault.h"
#include "base/format.h"
#include "log/log.h"
#include "supervise/supervise.h"

namespace twa::supervise {
namespace {

sigset_t standardSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

std::mutex gSigMu;
Chan<int>* gSigCh = nullptr;  // guarded by gSigMu; capacity 1; lives for the process

std::atomic<int64_t> gShutdownWaitNs{5500 * 1000 * 1000LL};

}  // namespace

void BlockStandardSignals() {
  sigset_t s = standardSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  const char* s = strsignal(sig);
  return s ? s : Format("signal %d", sig);
}

namespace {

int gSigPipeWrite = -1;  // set once before the handler is installed

// Runs on whichever thread the kernel picked: only async-signal-safe calls.
extern "C" void forwardStandardSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe drops the signal, as a full notification queue would.
  ssize_t n = ::write(gSigPipeWrite, &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

void HandleStandardSignals(const std::function<void(int sig)>& callback) {
  Chan<int>* ch;
  {
    std::lock_guard<std::mutex> l(gSigMu);
    if (gSigCh) Panicf("HandleStandardSignals called twice");
    // A real handler rather than sigwait: threads started before this point
    // need no particular mask, and children start with the default actions.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Panicf("HandleStandardSignals: pipe: %s", std::strerror(errno));
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    gSigPipeWrite = fds[1];
    struct sigaction sa {};
    sa.sa_handler = forwardStandardSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    gSigCh = new Chan<int>(1);
    ch = gSigCh;
    const int readFd = fds[0];
    StandardSignalsInstalled().Close();
    std::thread([ch, readFd] {
      // At least this thread takes the signals, whatever others block.
      sigset_t s = standardSignals();
      pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
      for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(readFd, &b, 1);
        if (n == 1) {
          // Like a full notification queue: a signal arriving while one is
          // pending is dropped.
          ch->TrySend(b);
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();
  }
  for (;;) {
    std::optional<int> sig = ch->Recv();
    if (sig) callback(*sig);
  }
}

Signal& StandardSignalsInstalled() {
  static Signal* installed = new Signal;
  return *installed;
}

bool SelfInterrupt() {
  std::lock_guard<std::mutex> l(gSigMu);
  if (!gSigCh) return false;
  return gSigCh->TrySend(SIGINT);
}

void ExtraInfo::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  m_[key] = value;
}

std::string ExtraInfo::String() const {
  std::lock_guard<std::mutex> l(mu_);
  return Format("%v", m_);
}

namespace internal {

void SetShutdownWait(Duration d) { gShutdownWaitNs = d.count(); }

void HandleAgentSignal(int sig, const ShutdownEventSender& send, const std::string& agentName,
                       const std::string& version, const ShutdownCleanup& cleanup) {
  const auto deadline = std::chrono::steady_clock::now() + Duration(gShutdownWaitNs.load());
  const std::string name = SignalName(sig);

  // The helpers outlive this frame if they hang: the process ends without them.
  // Each closes its signal when it ends, however it ends, so the wait below
  // lasts only as long as the slower of the two.
  auto sent = std::make_shared<Signal>();
  auto sendFailed = std::make_shared<std::atomic<bool>>(false);
  std::string message = Format("%s %s stopped: signal received (%s)", agentName, version, name);
  std::thread([sent, sendFailed, send, message] {
    try {
      if (send) send(message);
    } catch (...) {
      std::string what, stack;
      CurrentFault(&what, &stack);
      log::Printf("EXIT EVENT PANIC: %v\n%s", what, stack);
      *sendFailed = true;
    }
    sent->Close();
  }).detach();

  enum { kRunning, kClean, kDirty, kPanic };
  auto extra = std::make_shared<ExtraInfo>();
  auto done = std::make_shared<Signal>();
  auto result = std::make_shared<std::atomic<int>>(kRunning);
  if (cleanup) {
    std::thread([sig, cleanup, extra, done, result] {
      try {
        *result = cleanup(sig, *extra) ? kClean : kDirty;
      } catch (...) {
        std::string what, stack;
        CurrentFault(&what, &stack);
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", what, stack);
        *result = kPanic;
      }
      done->Close();
    }).detach();
  }

  // Both waits share one deadline: a helper that finished while the other
  // was still awaited is reported as finished.
  bool timedOut = false;
  sent->RecvUntil(deadline, &timedOut);
  const bool eventDone = !timedOut;
  bool cleanupDone = false;
  if (cleanup) {
    done->RecvUntil(deadline, &timedOut);
    cleanupDone = !timedOut;
  }

  // A sender that failed did not send the event, and did not time out.
  // Without a sender (no API) there is no event.
  std::string eventTag = !send         ? "[event:none]"
                         : !eventDone  ? "[event:timeout]"
                         : *sendFailed ? "[event:failed]"
                                       : "[event:sent]";
  std::string extraTag;
  if (cleanup) {
    if (cleanupDone) {
      int r = result->load();
      extraTag = r == kClean ? "[extra:clean]" : r == kDirty ? "[extra:dirty]" : "[extra:panic]";
    } else {
      extraTag = "[extra:timeout:";
      try {
        extraTag += extra->String();
      } catch (...) {
        extraTag += "panic";
      }
      extraTag += "]";
    }
  }
  log::Println(agentName, "version", version, "exiting on", name, eventTag, extraTag);
  log::internal::FlushStdio();
  _exit(0);
}

}  // namespace internal

void HandleStandardSignals(ShutdownEventSender send, const std::string& agentName,
                           const std::string& version, ShutdownCleanup cleanup) {
  HandleStandardSignals([&](int sig) {
    internal::HandleAgentSignal(sig, send, agentName, version, cleanup);
  });
}

}  // namespace twa::supervise
