// Capture modes: a capture file, the capture helper, or one sniffer per
// capture device that matches the bindings. The file, the helper or the last
// device runs on the main thread; every other device on a thread of its own.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "api/agentcheckin.h"
#include "api/client.h"
#include "app/internal/run.h"
#include "base/rand.h"
#include "checkin/checkin.h"
#include "log/log.h"
#include "queryagent/capstats.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"
#include "sniffer/helper.h"
#include "sniffer/watchdog.h"
#include "supervise/supervise.h"
#include "telemetry/sample.h"

namespace twa::app::snifferagent {

using namespace std::chrono_literals;

namespace {

// Check-in name of the capture as a whole. Each device's dry subscription appends its own name to
// it, as in sniffer.Run.eth0.
constexpr std::string_view kSnifferRun = "sniffer.Run";

// An event of this host starting now.
api::Event newEvent(uint64_t host, std::string type, std::string level, std::string message) {
  api::Event e;
  e.Start = static_cast<uint32_t>(std::time(nullptr));
  // The id is made here, not taken from the API's answer, so NoTrafficAction can name the event in
  // the Pcap state.
  e.UUID = Rand();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

}  // namespace

// When several are configured, a capture file wins over the helper, and the helper over devices.
// The file and the helper add no extra captures, so the wait at the end is over at once for them.
void AgentRun::Capture() {
  if (!o_.dump_file.empty()) {
    captureFile();
  } else if (!o_.pcap_helper.empty()) {
    captureHelper();
  } else {
    captureDevices();
  }
  waitForExtraCaptures();
}

sniffer::CaptureSettings AgentRun::captureSettings() const {
  // The options are 64-bit and the sniffer takes int, so values are clamped before narrowing:
  // 5000000000 becomes 2147483647, where a bare cast would give 705032704.
  auto toInt = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  // Built anew for each sniffer, so a retry after supportIPv6 is cleared picks up the new value.
  // vlan-level counts only when some source set it; otherwise the sniffer gets kVlanLevelUnset,
  // whatever the option holds.
  return sniffer::CaptureSettings{
      .bufferSize = toInt(o_.capture_buflen),
      .snapLen = toInt(o_.capture_snaplen),
      .timeoutMs = toInt(o_.capture_timeout),
      .supportIPv6 = s_.supportIPv6,
      .vlanLevel = s_.vlanLevelSet ? toInt(o_.vlan_level) : sniffer::kVlanLevelUnset,
      .vlanId = toInt(o_.vlan_id),
      .captureResponses = true,
      .subsampling = static_cast<int>(std::min<uint64_t>(o_.capture_subsampling, INT32_MAX)),
      .latency = synResponseEvents_,
      .handlerFactory = factory_,
      .helperEnv = {},
  };
}

void AgentRun::configureSniffer(sniffer::TcpConnectionSniffer& sn) const {
  sn.ConnectionEvent = connectionEvents_;
  sn.ReportIncompletePayload(o_.report_incomplete_payload);
  sn.SetSyncMode(s_.captureMode);
  if (exposition_) {
    std::lock_guard l(exposedCapture_->mu);
    // A weak reference does not keep an ended sniffer alive. The sniffer must already be owned by
    // a shared_ptr, or weak_from_this yields an empty reference.
    exposedCapture_->sniffers.push_back(sn.weak_from_this());
  }
}

// The file's or the helper's capture: it alone feeds the run.
void AgentRun::runOnThisThread(sniffer::TcpConnectionSniffer& sn) {
  configureSniffer(sn);
  checkin::Update(kSnifferRun, checkin::kStarted, "");
  sn.Run(static_cast<uint32_t>(o_.max_conn));
  checkin::Update(kSnifferRun, checkin::kExited, "");
}

// Unlike captureDevices, this path and the helper's start neither packet statistics nor the
// watchdog, and they leave pcapState_ alone.
void AgentRun::captureFile() {
  log::Printf("creating %s sniffer agent for file: %s", agentName_, o_.dump_file);
  auto sn = sniffer::NewTcpDumpSniffer(o_.dump_file, o_.binding, captureSettings());
  if (!sn) log::Fatalf("error creating sniffer: %s", sn.error());
  // No wait for a last tick after the file: the shutdown closes every
  // per-second task's input, and each sends what it counted since its last.
  runOnThisThread(**sn);
}

void AgentRun::captureHelper() {
  log::Printf("creating %s sniffer agent with pcap helper: %s", agentName_, o_.pcap_helper);
  auto sn = sniffer::NewTcpDumpHelper(o_.pcap_helper, o_.binding, captureSettings());
  if (!sn) log::Fatalf("error running helper: %s", sn.error());
  runOnThisThread(**sn);
  // The helper's end interrupts the agent: the signal's shutdown comes
  // within this wait.
  std::this_thread::sleep_for(1s);
}

// Makes at most two passes. The second comes only when the first device fails over IPv6;
// supportIPv6 is false by then, so the same failure is fatal the next time.
void AgentRun::captureDevices() {
  std::vector<std::string> deviceFilter;
  if (!o_.capture_device.empty()) deviceFilter.push_back(o_.capture_device);
  std::string ipv6Error;  // the first device's IPv6 failure, once retried without IPv6
  for (;;) {
    auto devices = sniffer::GetCaptureDevices(o_.capture_device, o_.binding, s_.supportIPv6, false);
    log::Printf("Capture devices (%d) can be: %v", devices.size(), devices);
    if (devices.empty()) return;
    const size_t found = devices.size();
    // A device stays only if it was read without error and has an address that matches the
    // binding. If four are found and one is dropped, the log shows (4) and then (3).
    std::erase_if(devices, [](const sniffer::Netdevice& d) { return d.Err || d.Binds.empty(); });
    if (devices.size() != found) {
      if (!devices.empty()) {
        log::Printf("Capture devices (%d) will be: %v", devices.size(), devices);
      } else {
        log::Printf("No capture device matched binding=%s", o_.binding);
        if (!o_.dry_run) std::this_thread::sleep_for(60s);
        return;
      }
    }

    const size_t n = devices.size();
    bool retry = false;
    // k counts from 1: the first device does the one-time setup and the last runs on this thread.
    // A single device is both.
    for (size_t k = 1; k <= n && !retry; ++k) {
      const sniffer::Netdevice& dev = devices[k - 1];
      log::Printf("creating %s sniffer agent for device %d of %d: %v", agentName_, k, n, dev);
      auto created = sniffer::NewTcpConnectionSniffer(dev, captureSettings());
      if (!created) {
        // Only the first device may trigger a retry, because no capture thread, statistics task or
        // watchdog has been started here yet. A later device's failure ends the process.
        if (created.error().IPv6issue && s_.supportIPv6 && k == 1) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s",
                     created.error());
          s_.supportIPv6 = false;
          ipv6Error = created.error().Message();
          retry = true;
          continue;
        }
        log::Fatalf("error creating sniffer: %s", created.error());
      }
      std::shared_ptr<sniffer::TcpConnectionSniffer> sn = *created;
      // Done only once a sniffer exists, so a failed first attempt leaves nothing behind. The Pcap
      // state must come first, as the mirror and the watchdog both use it.
      if (k == 1) {
        pcapState_ = checkin::StartWithTimeout("Pcap", Duration::zero());
        queryMetrics_->MirrorCheckin(*pcapState_);
        startWatchdog(deviceFilter);
        if (!ipv6Error.empty() && !standalone()) sendIPv6Event(ipv6Error);
      }
      configureSniffer(*sn);
      startPacketStats(dev.Name, sn, k == 1);
      if (k == 1) checkin::Update(kSnifferRun, checkin::kStarted, "");
      const std::string dryName = std::string(kSnifferRun) + "." + dev.Name;
      // With three devices, the first two run on threads and the third here, so the loop gets past
      // the threads before it blocks.
      if (k < n) {
        auto done = std::make_shared<Signal>();
        // Recorded before the thread starts, so waitForExtraCaptures cannot miss a capture,
        // however soon it ends.
        extraCapturesDone_.push_back(done);
        auto dry = hub_->DrySubscribe(dryName);
        // The thread holds the sniffer by shared_ptr and copies the device name, since dev refers
        // into a vector local to this function.
        supervise::GoPlain(dryName, [sn, dry, done, device = dev.Name, maxConn = o_.max_conn] {
          {
            // The main thread waits for this capture's end, even one by fault.
            struct Ended {
              std::shared_ptr<polytick::Subscriber> dry;
              std::shared_ptr<Signal> done;
              // Runs when the inner scope ends, whether Run returns or throws, and before the
              // ten-second sleep, which would otherwise hold up the main thread's wait.
              ~Ended() {
                dry->Unsubscribe();
                done->Close();
              }
            } ended{dry, done};
            sn->Run(static_cast<uint32_t>(maxConn));
          }
          // The run's shutdown normally ends the process before this.
          std::this_thread::sleep_for(10s);
          log::Println("Forcing exit from", device, "sniffer");
          // _exit skips the usual flush of stdio buffers, so the line just logged could be lost
          // without this.
          log::internal::FlushStdio();
          _exit(0);
        });
      } else {
        auto dry = hub_->DrySubscribe(dryName);
        sn->Run(static_cast<uint32_t>(o_.max_conn));
        checkin::Update(kSnifferRun, checkin::kExited, "");
        dry->Unsubscribe();
      }
    }
    if (!retry) return;
  }
}

void AgentRun::startPacketStats(const std::string& device,
                                const std::shared_ptr<sniffer::TcpConnectionSniffer>& sn,
                                bool first) {
  const std::string name = "SamplePacketStats-" + telemetry::ScrubMetricNameComponent(device);
  // The task copies the values and shared pointers it uses, so it does not depend on this object
  // or the device list.
  supervise::GoRobust([hub = hub_, name, device, sn, samples = samples_, host = o_.host_id, first,
                       dry = o_.dry_run, scale = s_.subsampleScale] {
    auto state = checkin::StartWithTimeout(name, Duration::zero());
    checkin::ExitGuard exited(*state);
    auto sub = hub->Subscribe(name);
    queryagent::SamplePacketStats(device, *sn, sub->C(), *samples, host, first, dry, scale);
    sub->Unsubscribe();
  });
}

std::function<void()> NoTrafficAction(std::shared_ptr<api::Client> client,
                                      std::shared_ptr<checkin::State> pcapState, uint64_t host,
                                      std::string agentName, bool dryRun) {
  // A dry run, or a run without the API, only watches.
  if (dryRun || !client) return [] {};
  // The watchdog outlives the run's frame: the action holds what it uses.
  return [client = std::move(client), state = std::move(pcapState), host,
          name = std::move(agentName)] {
    api::Event e = newEvent(
        host, "No TCP Captured", "info",
        Format("%s has not sniffed traffic for the past %d minutes; restarting", name, 61));
    auto res = client->Events.Create(e);
    // The state names the event only if the API accepted it; otherwise it gets an empty text. This
    // comes before the check-in, so the check-in can report it.
    state->Error(res.err ? "" : e.UUID);
    agentcheckin::Send(host);
  };
}

// Call only after pcapState_ is set: both the action and the thread copy the pointer as it is now.
void AgentRun::startWatchdog(const std::vector<std::string>& deviceFilter) {
  auto onNoTraffic = NoTrafficAction(s_.client, pcapState_, o_.host_id, agentName_, o_.dry_run);
  supervise::GoPlain("Watchdog",
                     [deviceFilter, binding = s_.configuredBinding, ipv6 = s_.supportIPv6,
                      stop = watchdogStop_, state = pcapState_, onNoTraffic] {
                       sniffer::Watchdog(deviceFilter, binding, ipv6, stop, state, onNoTraffic);
                     });
}

void AgentRun::sendIPv6Event(const std::string& error) {
  api::Event e = newEvent(o_.host_id, "IPv6 capture failed", "warn",
                          Format("could not sniff IPv6 traffic on %s: %s", agentName_, error));
  // Sent from its own thread so that a slow API does not delay the capture. The client is used
  // unchecked, so the caller rules out standalone runs first.
  supervise::GoPlain("IPv6 event", [client = s_.client, e] { client->Events.Create(e); });
}

// Takes the captures in turn; one that has already ended passes at once. With a period of 1s and a
// capture that ends after 2.5s, stopAll is called at about 1s and 2s.
void WaitForCaptures(const std::vector<std::shared_ptr<Signal>>& ended, Duration period,
                     const std::function<void()>& stopAll) {
  for (const auto& done : ended) {
    for (;;) {
      bool timedOut = false;
      done->RecvUntil(std::chrono::steady_clock::now() + period, &timedOut);
      if (!timedOut) break;
      stopAll();
    }
  }
}

// Nothing may reach the query-event queue once shutdown closes it: the other
// devices' captures, stopped by the end of this one, end first.
void AgentRun::waitForExtraCaptures() {
  WaitForCaptures(extraCapturesDone_, 1s, sniffer::StopAllSniffers);
}

}  // namespace twa::app::snifferagent
