// User-visible feature states and their publication to the API.
//
// The feature registry is process-wide, guarded by one lock together with a
// "changed" flag. Features may be set from any thread (also from inside a
// mirrored check-in state's callback, which holds that state's lock); the
// check-in registry lock is never held together with this one. SendLoop runs
// on its own thread and publishes outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "checkin/checkin.h"
#include "polytick/polytick.h"
#include "telemetry/sample.h"

namespace twa::features {

enum ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

enum ServiceStateSeverity : uint8_t {
  SeverityDefault = 0,  // the default for the state
  SeverityInfo = 1,
  SeverityWarn = 2,
  SeverityError = 3,
};

std::string_view StateText(uint8_t state);
std::string_view SeverityText(uint8_t severity);
ServiceStateSeverity DefaultSeverity(uint8_t state);

class Feature {
 public:
  virtual ~Feature() = default;
  // Follows every effective status reported through the check-in state.
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // Used instead of Ok whenever Ok is set; Uninitialized removes it.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) = 0;
  virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
  virtual void SetState(ServiceState state) = 0;
  // A state outside 2..9 or a severity above 3 is fatal ("invalid state").
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, const std::string& extra) = 0;
  // Sets the state only when the current one equals (SetStateIf) or differs
  // from (SetStateIfNot) `compare`.
  virtual void SetStateIf(ServiceState compare, ServiceState state, ServiceStateSeverity severity,
                          const std::string& extra) = 0;
  virtual void SetStateIfNot(ServiceState compare, ServiceState state, ServiceStateSeverity severity,
                             const std::string& extra) = 0;
};

// Creates a feature in state Uninitialized, replacing any of the same name.
std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);

using Clock = std::function<telemetry::Ts()>;

// Publishes the feature list when it changed: at most every 15 s, 3 s after a
// change that ends a quiet period, 37 s after a failed publication. client
// may be null (nothing is published). Returns when the tick queue is closed.
void SendLoop(const std::string& agentName, uint64_t host, api::Client* client, polytick::TickChan& ticks,
              const Clock& now = telemetry::Now);

// SendLoop's state, one step per tick (SendLoop drives it; tests too).
class Sender {
 public:
  Sender(std::string agentName, uint64_t host, api::Client* client, telemetry::Ts start);
  void OnTick(telemetry::Ts t);
  // The earliest tick that looks at the registry again.
  telemetry::Ts Next() const { return next_; }

 private:
  std::string agentName_;
  uint64_t host_;
  api::Client* client_;
  telemetry::Ts next_;
  bool settle_ = false;
  std::map<std::string, api::AgentFeature> last_;
};

// The current states as they would be published, in name order.
std::vector<api::AgentFeature> Snapshot();

}  // namespace twa::features
