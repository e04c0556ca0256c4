// Query tags: the deny and allow sets of tag names, the deny list's switches
// of the metric families, and the tag task. Query tagging is off in this
// agent, so the task stays idle: nothing puts tag records on its queue.
//
// Threads. The two name sets are process-wide under one lock. ProcessTags
// runs on its own task thread and owns its set sketch.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "redis/query_event.h"
#include "telemetry/sample.h"

namespace twa::dbagent {

using TickChan = Chan<std::chrono::system_clock::time_point>;

// The tags of one query, as the metric families would hand them on.
struct QueryTag {
  uint64_t QueryID = 0;
  std::vector<redis::Tag> Tags;
};
// The tag queue (capacity 4096 in the agent).
using QueryTagChan = Chan<QueryTag>;

// Each replaces one process-wide set of tag names by the non-empty entries
// of the list (options tag-denylist and tag-allowlist).
void SetDenylistedTags(const std::vector<std::string>& list);
void SetAllowlistedTags(const std::vector<std::string>& list);
std::set<std::string> DenylistedTags();
std::set<std::string> AllowlistedTags();

// The metric-family switches a deny list turns on.
struct TagSwitches {
  bool disableDbMetrics = false;      // "db"
  bool disableUserMetrics = false;    // "user"
  bool disableCallerMetrics = false;  // "origin"
};
// Turns on (never off) the switches of the names in the deny list.
void ApplyTagDenylist(const std::vector<std::string>& denylist, TagSwitches* switches);

// The tag task: creates a set sketch of maxTagSlots entries and waits on the
// tag queue and its ticks (the hub subscription "ProcessTags"); ends when
// either closes. A size no sketch can have is logged and the task goes on
// without one. Sends no tags and no points in this agent.
void ProcessTags(QueryTagChan& tags, TickChan& ticks, telemetry::SampleChan& samples,
                 int64_t maxTagSlots);

}  // namespace twa::dbagent
