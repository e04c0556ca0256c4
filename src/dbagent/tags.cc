#include "dbagent/tags.h"

#include <limits>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "sketch/sketch.h"

namespace twa::dbagent {

namespace {

std::mutex gTagsMu;
std::set<std::string> gDenylisted;   // guarded by gTagsMu
std::set<std::string> gAllowlisted;  // guarded by gTagsMu

void Replace(std::set<std::string>& set, const std::vector<std::string>& list) {
  std::set<std::string> names;
  for (const auto& n : list)
    if (!n.empty()) names.insert(n);
  std::lock_guard<std::mutex> l(gTagsMu);
  set = std::move(names);
}

std::set<std::string> Copy(const std::set<std::string>& set) {
  std::lock_guard<std::mutex> l(gTagsMu);
  return set;
}

}  // namespace

void SetDenylistedTags(const std::vector<std::string>& list) { Replace(gDenylisted, list); }
void SetAllowlistedTags(const std::vector<std::string>& list) { Replace(gAllowlisted, list); }
std::set<std::string> DenylistedTags() { return Copy(gDenylisted); }
std::set<std::string> AllowlistedTags() { return Copy(gAllowlisted); }

void ApplyTagDenylist(const std::vector<std::string>& denylist, TagSwitches* switches) {
  for (const auto& name : denylist) {
    if (name == "db") switches->disableDbMetrics = true;
    if (name == "user") switches->disableUserMetrics = true;
    if (name == "origin") switches->disableCallerMetrics = true;
  }
}

void ProcessTags(QueryTagChan& tags, TickChan& ticks, telemetry::SampleChan& /*samples*/,
                 int64_t maxTagSlots) {
  // The sketch of sent tags would be created here, but tagging is off and it
  // is never consulted: only its size is checked, so that its tens of
  // megabytes are neither zeroed nor kept.
  bool sizeOk = false;
  if (maxTagSlots >= 0 && maxTagSlots <= std::numeric_limits<uint32_t>::max())
    sizeOk = sketch::RowSizes(static_cast<uint32_t>(maxTagSlots)).has_value();
  if (!sizeOk) log::Warnf("max-tag-slots %d: %v", maxTagSlots, sketch::kUnsupportedSize);
  for (;;) {
    std::optional<QueryTag> tag;
    std::optional<std::chrono::system_clock::time_point> tick;
    Select sel;
    sel.Recv(tags, &tag).Recv(ticks, &tick);
    int i = sel.Wait();
    if ((i == 0 && !tag) || (i == 1 && !tick)) return;
  }
}

}  // namespace twa::dbagent
