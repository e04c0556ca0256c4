/*
 * Resolves the configured bindings against the capture devices into one line of text and compares
 * it, tick by tick, with the last known one. WatchdogRules turns that text and the sniffers'
 * activity flags into a verdict; an empty message sends the loop back to waiting. A message, or a
 * closed stop signal, first arms the exit and only then stops the sniffers, so a shutdown that
 * hangs cannot keep the process alive. The exit state is shared with a detached timer thread,
 * which ends the process after the grace period.
 */
#include "sniffer/watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "host/bindings.h"
#include "log/log.h"
#include "sniffer/sniffer.h"

namespace twa::sniffer {

std::string computeCurrentBindings(const std::vector<std::string>& deviceFilter,
                                   const std::string& binding, bool supportIPv6,
                                   const HostNet* net) {
  std::vector<std::string> devices = deviceFilter;
  if (devices.empty()) {
    if (auto names = NetworkDevices(net)) devices = std::move(*names);
    // The result is compared as plain text, so discovered devices need a fixed order; otherwise a
    // mere reordering would read as a change. A given filter keeps its own order.
    std::sort(devices.begin(), devices.end());
  }
  auto parsed = host::ParseBindings(binding, true);
  if (!parsed) return "";
  std::string joined;
  for (const std::string& b : parsed->bind) {
    if (!joined.empty()) joined += ',';
    joined += b;
  }
  std::string out;
  for (const std::string& d : devices) {
    Netdevice dev = DenormalizeBindings(joined, supportIPv6, true, d, net);
    if (dev.Binds.empty()) continue;
    // With eth0 getting endpoints E1 and E2, and lo getting E3, the text is eth0-E1-E2-lo-E3-.
    out += d + "-";
    for (const pcap::TCPAddr& e : dev.Binds) out += e.String() + "-";
  }
  return out;
}

namespace internal {

WatchdogRules::WatchdogRules(std::vector<std::string> deviceFilter, std::string binding,
                             bool supportIPv6, std::string previous, checkin::State* pcapState,
                             bool watchTraffic)
    : deviceFilter_(std::move(deviceFilter)),
      binding_(std::move(binding)),
      supportIPv6_(supportIPv6),
      previous_(std::move(previous)),
      pcapState_(pcapState),
      watchTraffic_(watchTraffic) {}

WatchdogRules::Verdict WatchdogRules::Check(std::string current) {
  Verdict v;
  auto changed = [&](const std::string& to) {
    return Format("Bindings (%v/%s/%t) changed from {%s} to {%s}", deviceFilter_, binding_,
                  supportIPv6_, previous_, to);
  };
  if (!previous_.empty()) {
    if (current == previous_) {
      unresolved_ = 0;
    } else if (!current.empty()) {
      v.message = changed(current);
    } else {
      // Unresolvable for a while: keep the last known bindings.
      if (unresolved_ == 14) v.message = changed("unresolvable");
      // Counted after the test above, so the message comes on the 15th unresolved check, while the
      // count still reads 14.
      unresolved_++;
      current = previous_;
    }
  } else if (current.empty()) {
    if (unresolved_ == 14) v.message = "Could not resolve bindings";
    unresolved_++;
  } else {
    // The first bindings that resolve become the baseline without a message.
    unresolved_ = 0;
  }

  if (watchTraffic_) {
    // A lone request flag stays set: only a response proves the way back.
    bool both = TakeResponseSeen() && TakeRequestSeen();
    if (both) {
      if (pcapState_) pcapState_->Ok();
      inactive_ = 0;
    } else {
      // The first silent check is forgiven; the state turns to error from the second one on. The
      // 61st takes inactive_ from 60 to 61 and yields the verdict.
      if (inactive_ > 0 && pcapState_) pcapState_->Error("");
      inactive_++;
      if (inactive_ < 61) {
        log::Debugln("Network watchdog inactivityMinutes =", inactive_);
      } else {
        // Replaces a bindings message from the same check, so the silence wins when both apply.
        v.message = Format("No sniffer activity in %d minutes, forcing agent exit", inactive_);
        v.noTraffic = true;
      }
    }
  }
  previous_ = std::move(current);
  return v;
}

}  // namespace internal

namespace {

// The armed exit: once armed, the process ends when the grace period is over
// (or at once after a fault).
struct exitArm {
  std::function<void()> exit;
  std::atomic<bool> armed{false};
  std::atomic<bool> ended{false};
  Signal done;  // closed after an injected exit returned

  void end() {
    // The timer thread and the fault handler may both get here; the exchange lets just one of them
    // run exit.
    if (ended.exchange(true)) return;
    exit();
    done.Close();
  }
  void arm(Duration grace, const std::shared_ptr<exitArm>& self) {
    // Set before the thread starts: if the thread cannot be created, the exception finds the exit
    // armed and Watchdog ends the process at once.
    armed = true;
    std::thread([grace, self] {
      std::this_thread::sleep_for(grace);
      self->end();
    }).detach();
  }
  // The watchdog's last wait.
  void waitForever() { done.Recv(); }
};

void exitProcess() {
  log::internal::FlushStdio();
  _exit(0);
}

}  // namespace

void Watchdog(const std::vector<std::string>& deviceFilter, const std::string& binding,
              bool supportIPv6, std::shared_ptr<Signal> stop,
              std::shared_ptr<checkin::State> pcapState, std::function<void()> onNoTraffic,
              const WatchdogOptions& options) {
  auto arm = std::make_shared<exitArm>();
  arm->exit = options.exit ? options.exit : exitProcess;
  try {
    // The rules keep a raw pointer to the check-in state; the pcapState parameter holds it alive
    // until Watchdog returns.
    internal::WatchdogRules rules(
        deviceFilter, binding, supportIPv6,
        computeCurrentBindings(deviceFilter, binding, supportIPv6, options.net), pcapState.get(),
        onNoTraffic != nullptr);
    auto next = std::chrono::steady_clock::now() + options.period;
    log::Debugf("Network watchdog started");
    for (;;) {
      Select sel;
      sel.Recv(*stop).Deadline(next);
      if (sel.Wait() == 0) {
        log::Debugf("Network watchdog was asked to quit");
        arm->arm(options.quitGrace, arm);
        std::thread(StopAllSniffers).detach();
        arm->waitForever();
        return;
      }
      // Like a ticker: a check that ran long skips the ticks it missed.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += options.period;

      auto v = rules.Check(computeCurrentBindings(deviceFilter, binding, supportIPv6, options.net));
      if (v.message.empty()) continue;
      log::Warnf("%s", v.message);
      arm->arm(options.changeGrace, arm);
      if (v.noTraffic && onNoTraffic) onNoTraffic();
      std::thread(StopAllSniffers).detach();
      stop->Recv();  // the agent's shutdown, set off by the stopped sniffers
      log::Debugf("BreakLoop worked");
      arm->waitForever();
      return;
    }
  } catch (...) {
    // Once the exit is armed nothing may keep the process from ending.
    if (arm->armed) arm->end();
  }
}

}  // namespace twa::sniffer
