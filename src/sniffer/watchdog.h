// The network watchdog: once a minute it checks that the bindings, resolved
// against the current capture devices and their addresses, are what the
// capture was set up with, and that the sniffers see traffic both ways. When
// the bindings change, stay unresolvable for 15 checks, or no traffic is seen
// for 61 checks, it stops all sniffers and ends the process with status 0
// after a grace period, so that the supervisor starts a fresh agent.
//
// Threads: Watchdog runs on a thread of its own and, in the agent, never
// returns. It shares only the sniffers' activity flags and registry
// (StopAllSniffers) with the capture threads; the check-in state is safe from
// any thread. Arming the exit starts one more thread that ends the process
// when the grace period is over.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "checkin/checkin.h"
#include "sniffer/devices.h"

namespace twa::sniffer {

// The watchdog's clock and its way out; the defaults are the agent's.
struct WatchdogOptions {
  Duration period = std::chrono::seconds(60);
  Duration quitGrace = std::chrono::seconds(10);    // after the stop queue is closed
  Duration changeGrace = std::chrono::seconds(20);  // after a change or a silence
  // Ends the process with status 0 once a grace period is over; absent =
  // flush and _exit(0). Watchdog returns after it returns (tests only).
  std::function<void()> exit;
  const HostNet* net = nullptr;  // nullptr: the real host
};

// The bindings as the capture devices see them now, for comparison:
// "<device>-<endpoint>-<endpoint>-" for every device (deviceFilter, or every
// capture device in byte order) that gets endpoints. Empty when the binding
// text does not parse or resolve. May block on the resolver.
std::string computeCurrentBindings(const std::vector<std::string>& deviceFilter,
                                   const std::string& binding, bool supportIPv6,
                                   const HostNet* net = nullptr);

// Watches until the process ends. deviceFilter: the capture-device option as
// a list (or empty); binding: the binding option as configured; stop: closed
// by the agent at shutdown; pcapState: the "Pcap" check-in state; onNoTraffic:
// called once when the silence ends the agent, or null not to watch traffic.
void Watchdog(const std::vector<std::string>& deviceFilter, const std::string& binding,
              bool supportIPv6, std::shared_ptr<Signal> stop,
              std::shared_ptr<checkin::State> pcapState, std::function<void()> onNoTraffic,
              const WatchdogOptions& options = {});

namespace internal {

// The rules of one check, with the counters they keep between checks.
class WatchdogRules {
 public:
  WatchdogRules(std::vector<std::string> deviceFilter, std::string binding, bool supportIPv6,
                std::string previous, checkin::State* pcapState, bool watchTraffic);

  struct Verdict {
    std::string message;     // empty: all is well
    bool noTraffic = false;  // the message is the silence one
  };
  // One check with the bindings computed now; takes the sniffers' activity
  // flags when traffic is watched.
  Verdict Check(std::string current);

  const std::string& Previous() const { return previous_; }
  int Unresolved() const { return unresolved_; }
  int Inactive() const { return inactive_; }

 private:
  std::vector<std::string> deviceFilter_;
  std::string binding_;
  bool supportIPv6_;
  std::string previous_;
  checkin::State* pcapState_;
  bool watchTraffic_;
  int unresolved_ = 0;
  int inactive_ = 0;
};

}  // namespace internal
}  // namespace twa::sniffer
