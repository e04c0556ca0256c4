/*
 * Keeps a process-wide registry of named features with their state, and publishes it to the API
 * when something has changed. Feature handles from Register update their state under the registry
 * lock and raise the changed flag. Sender::OnTick polls that flag, copies the features out under
 * the lock, compares them with the last list sent successfully, and sends the full list when one
 * differs. Its timing fields space the sends out, let bursts of changes settle and delay retries.
 */
#include "api/features.h"

#include <map>
#include <mutex>

#include "api/internal/features_internal.h"
#include "log/log.h"

namespace twa::features {

namespace {

struct featureState {
  uint8_t state = Uninitialized;
  uint8_t stateSeverity = SeverityInfo;
  std::string stateExtra;
};

class feature;

// mu also guards the mutable fields of every feature, not just the members here. It is not
// recursive, so code holding it must call prelockedSetStateExtra rather than the public setters.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<feature>> features;  // guarded by mu
  bool changed = false;                                      // guarded by mu
};

Registry& Reg() {
  static Registry r;
  return r;
}

class feature : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(std::string name, std::string description)
      : name(std::move(name)), description(std::move(description)) {
    stateStartingTs = stateLastTs = telemetry::Now();
  }

  void MirrorCheckin(checkin::State& st) override {
    // The subscription holds a weak pointer, so it does not keep the feature alive. weak_from_this
    // yields a usable pointer only for an object owned by a shared_ptr, which Register provides.
    std::weak_ptr<feature> self = weak_from_this();
    st.Subscribe([self](const std::string& status) {
      auto f = self.lock();
      if (!f) return;
      ServiceState s;
      if (status == checkin::kOK) {
        s = Ok;
      } else if (status == checkin::kWarn || status == checkin::kError) {
        s = TemporaryFailure;
      } else if (status == checkin::kExited || status == checkin::kExitedWarn) {
        s = Failed;
      } else if (status == checkin::kExitedOK) {
        s = Cancelled;
      } else {
        log::Warnln("MirrorCheckin: unknown checkin state", status);
        return;
      }
      // Takes the registry lock, so a status must not be delivered by a thread that already holds
      // it.
      f->SetState(s);
    });
  }

  // Affects later reports of Ok only; the current state and the changed flag stay as they are.
  // Passing Uninitialized removes the override.
  void OverrideOkState(ServiceState s, ServiceStateSeverity sev, std::string extra) override {
    std::lock_guard<std::mutex> l(Reg().mu);
    okState = featureState{s, sev, std::move(extra)};
  }

  void SetAttribute(const std::string& k, const std::string& v) override {
    std::lock_guard<std::mutex> l(Reg().mu);
    auto it = attributes.find(k);
    // Setting the same value again must not raise the flag, or steady reporting would keep the
    // sender busy.
    if (it != attributes.end() && it->second == v) return;
    attributes[k] = v;
    Reg().changed = true;
  }

  void SetState(ServiceState s) override { SetStateExtra(s, SeverityDefault, ""); }

  void SetStateExtra(ServiceState s, ServiceStateSeverity sev, const std::string& extra) override {
    std::lock_guard<std::mutex> l(Reg().mu);
    prelockedSetStateExtra(s, sev, extra);
  }

  // Test and update share one lock, so no other thread can change the state in between. cmp is
  // matched against the stored state: with Ok overridden to SetupRequired, a report of Ok is found
  // as SetupRequired.
  void SetStateIf(ServiceState cmp, ServiceState s, ServiceStateSeverity sev, const std::string& extra) override {
    std::lock_guard<std::mutex> l(Reg().mu);
    if (current.state == cmp) prelockedSetStateExtra(s, sev, extra);
  }

  void SetStateIfNot(ServiceState cmp, ServiceState s, ServiceStateSeverity sev,
                     const std::string& extra) override {
    std::lock_guard<std::mutex> l(Reg().mu);
    if (current.state != cmp) prelockedSetStateExtra(s, sev, extra);
  }

  // The caller holds the registry lock.
  void prelockedSetStateExtra(uint8_t s, uint8_t sev, std::string extra) {
    if (s < Unsupported || s > Failed || sev > SeverityError) log::Fatalln("invalid state");
    // The override comes before the default severity is resolved, so an override stored with
    // SeverityDefault gets the severity of its own state: Ok replaced by SetupRequired ends up as
    // warn.
    if (s == Ok && okState.state != Uninitialized) {
      s = okState.state;
      sev = okState.stateSeverity;
      extra = okState.stateExtra;
    }
    if (sev == SeverityDefault) sev = DefaultSeverity(s);
    telemetry::Ts now = telemetry::Now();
    // Only a new state or severity stores the extra text and raises the flag. A repeated report
    // just moves stateLastTs and the counter.
    if (s != current.state || sev != current.stateSeverity) {
      Reg().changed = true;
      current.state = s;
      current.stateSeverity = sev;
      current.stateExtra = s == Ok ? std::string() : std::move(extra);
      stateStartingTs = now;
    }
    stateLastTs = now;
    ++totalReports;
  }

  // The caller holds the registry lock. The time is that of the last report, so it moves without
  // any change of state, and OnTick leaves it out of its comparison.
  api::AgentFeature Published() const {
    return api::AgentFeature{name,
                             description,
                             std::string(StateText(current.state)),
                             std::string(SeverityText(current.stateSeverity)),
                             current.stateExtra,
                             attributes,
                             stateLastTs.sec};
  }

  std::string name;
  std::string description;
  featureState current;
  featureState okState;
  std::map<std::string, std::string> attributes;
  telemetry::Ts stateStartingTs;
  telemetry::Ts stateLastTs;
  uint32_t totalReports = 0;
};

std::string LiteralList(const std::vector<api::AgentFeature>& list) {
  std::string out = "[]api.AgentFeature{";
  FmtSpec sharp;
  sharp.sharp = true;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    list[i].FormatTo(out, sharp);
  }
  out += "}";
  return out;
}

}  // namespace

std::string_view StateText(uint8_t s) {
  // Indexed by the numeric state, so the order must follow the enum; values past the end give "?".
  static constexpr std::string_view kTexts[] = {"?",  "Uninitialized", "Unsupported", "Disabled", "Initializing",
                                                "Cancelled", "Ok", "SetupRequired", "TemporaryFailure", "Failed"};
  return s < std::size(kTexts) ? kTexts[s] : "?";
}

std::string_view SeverityText(uint8_t s) {
  switch (s) {
    case SeverityInfo: return "info";
    case SeverityWarn: return "warn";
    case SeverityError: return "error";
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(uint8_t s) {
  if (s == SetupRequired || s == TemporaryFailure) return SeverityWarn;
  if (s == Failed) return SeverityError;
  return SeverityInfo;
}

std::shared_ptr<Feature> Register(const std::string& name, const std::string& description) {
  auto f = std::make_shared<feature>(name, description);
  std::lock_guard<std::mutex> l(Reg().mu);
  // Registering a name again replaces the entry. The earlier handle still works, but its object is
  // no longer published.
  Reg().features[name] = f;
  Reg().changed = true;
  return f;
}

std::vector<api::AgentFeature> Snapshot() {
  std::lock_guard<std::mutex> l(Reg().mu);
  std::vector<api::AgentFeature> out;
  for (const auto& [n, f] : Reg().features) out.push_back(f->Published());
  return out;
}

// The first check happens 15 seconds after start at the earliest. client may be null, otherwise it
// must outlive the sender.
Sender::Sender(std::string agentName, uint64_t host, api::Client* client, telemetry::Ts start)
    : agentName_(std::move(agentName)), host_(host), client_(client), next_(start.sec + 15) {}

void Sender::OnTick(telemetry::Ts t) {
  if (t < next_) return;
  std::vector<api::AgentFeature> list;
  std::vector<api::AgentFeature> differ;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> l(r.mu);
    if (!r.changed) {
      // next_ is left alone, so the following ticks keep checking. If a change is then seen at
      // 107, next_ becomes 110, the tick at 110 sends, and the next check is due at 125.
      settle_ = true;
      return;
    }
    if (settle_) {
      // Give changes that end a quiet period a moment to settle.
      next_ = telemetry::Ts(t.sec + 3);
      settle_ = false;
      return;
    }
    // Cleared under the same lock as the copy and before the send, so a change made during the
    // send raises it again and is not lost.
    r.changed = false;
    for (const auto& [n, f] : r.features) {
      api::AgentFeature af = f->Published();
      auto it = last_.find(af.Name);
      if (it == last_.end() || it->second.State != af.State || it->second.Severity != af.Severity ||
          it->second.StateExtra != af.StateExtra || it->second.Attributes != af.Attributes)
        differ.push_back(af);
      list.push_back(std::move(af));
    }
  }
  // The flag can be up with nothing to send, for example when a state changed and went back
  // between two checks.
  if (differ.empty()) {
    next_ = telemetry::Ts(t.sec + 15);
    return;
  }
  if (differ.size() == list.size()) {
    log::Printf("features.SendLoop: %s", LiteralList(list));
  } else {
    log::Printf("features.SendLoop changed: %s", LiteralList(differ));
  }
  if (!client_) {
    next_ = telemetry::Ts(t.sec + 15);
    return;
  }
  // Sends the complete list, not only the differences, and without the lock, so state updates do
  // not wait for the network.
  auto res = client_->Agents.PublishFeatures(host_, agentName_, list);
  if (res.err) {
    log::Warnln("SendLoop error:", res.err);
    {
      std::lock_guard<std::mutex> l(Reg().mu);
      // The flag was cleared above, so it is raised again for a retry 37 seconds later. last_
      // still holds the last list that was accepted, so the differences are found again.
      Reg().changed = true;
    }
    next_ = telemetry::Ts(t.sec + 37);
    return;
  }
  // Rebuilt from scratch, so names no longer registered disappear.
  last_.clear();
  for (auto& f : list) last_[f.Name] = std::move(f);
  next_ = telemetry::Ts(t.sec + 15);
}

void SendLoop(const std::string& agentName, uint64_t host, api::Client* client, polytick::TickChan& ticks,
              const Clock& now) {
  Sender s(agentName, host, client, now());
  while (auto tick = ticks.Recv()) s.OnTick(telemetry::TsOf(*tick));
}

namespace internal {
void ResetRegistry() {
  // Handles held elsewhere survive the reset but are no longer published.
  std::lock_guard<std::mutex> l(Reg().mu);
  Reg().features.clear();
  Reg().changed = false;
}
bool Changed() {
  std::lock_guard<std::mutex> l(Reg().mu);
  return Reg().changed;
}
}  // namespace internal

}  // namespace twa::features
