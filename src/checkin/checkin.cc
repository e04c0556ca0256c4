#include "checkin/checkin.h"

#include <exception>
#include <map>
#include <mutex>

#include "base/fault.h"
#include "log/log.h"

namespace twa::checkin {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, TaskStatus, std::less<>> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: tasks may report during exit
  return *r;
}

std::string effectiveExit(const TaskStatus* prev) {
  if (prev == nullptr || prev->Status == kOK || prev->Status == kStarted ||
      prev->Status == kExitedOK) {
    return std::string(kExitedOK);
  }
  if (prev->Status == kWarn || prev->Status == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

class checkinState : public State {
 public:
  checkinState(std::string name, Duration timeout) : name_(std::move(name)), timeout_(timeout) {}

  void CondOk(bool ok) override {
    if (ok) setState(kOK, "");
  }
  void Error(std::string_view message) override { setState(kError, message); }
  void Exit() override { setState(kExited, ""); }
  std::string Get() override {
    auto e = Lookup(name_);
    return e ? e->Status : std::string();
  }
  std::string Name() const override { return name_; }
  void Ok() override { setState(kOK, ""); }
  void Subscribe(Callback cb) override {
    std::lock_guard<std::mutex> l(mux_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view message) override { setState(kUnfinished, message); }
  void Warn(std::string_view message) override { setState(kWarn, message); }
  bool Exited() override {
    std::lock_guard<std::mutex> l(mux_);
    return exited_;
  }

 private:
  void setState(std::string_view status, std::string_view event) {
    std::lock_guard<std::mutex> l(mux_);
    if (exited_) Panicf("checkin %s for exited %s", status, name_);
    std::string eff = Update(name_, status, event);
    if (timeout_ > Duration::zero()) lastTs_ = std::chrono::steady_clock::now();
    if (status == kExited) exited_ = true;
    if (cb_) cb_(eff);
  }

  const std::string name_;
  const Duration timeout_;
  std::mutex mux_;
  std::chrono::steady_clock::time_point lastTs_;  // guarded by mux_
  Callback cb_;                                   // guarded by mux_
  bool exited_ = false;                           // guarded by mux_
};

}  // namespace

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.entries.find(name);
  std::string eff =
      status == kExited ? effectiveExit(it == r.entries.end() ? nullptr : &it->second)
                        : std::string(status);
  if (it == r.entries.end()) it = r.entries.emplace(std::string(name), TaskStatus{}).first;
  TaskStatus& e = it->second;
  e.Name = it->first;
  e.Status = eff;
  e.Event = std::string(event);
  e.Ts = telemetry::Now();
  return eff;
}

std::vector<TaskStatus> Snapshot() {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  std::vector<TaskStatus> out;
  out.reserve(r.entries.size());
  for (const auto& [_, e] : r.entries) out.push_back(e);
  return out;
}

std::optional<TaskStatus> Lookup(std::string_view name) {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<State> StartWithTimeout(std::string name, Duration timeout) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<checkinState>(std::move(name), timeout);
  Update(s->Name(), kStarted, "");
  return s;
}

ExitGuard::ExitGuard(State& state) : state_(state), uncaught_(std::uncaught_exceptions()) {}

ExitGuard::~ExitGuard() {
  if (state_.Exited()) return;
  // Reporting on the way out must not throw while an exception unwinds.
  try {
    if (std::uncaught_exceptions() > uncaught_) state_.Error("task failed");
    state_.Exit();
  } catch (...) {
  }
}

}  // namespace twa::checkin
