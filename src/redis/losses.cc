#include "redis/losses.h"

#include <algorithm>

#include "base/format.h"
#include "redis/conn.h"
#include "sniffer/reassembly.h"
#include "sniffer/sniffer.h"

namespace twa::redis {

namespace {

struct Readings {
  sniffer::CaptureDrops drops = sniffer::GetCaptureDrops();
  sniffer::StreamLoss stream = sniffer::GetStreamLoss();
  CommandLoss commands = GetCommandLoss();
};

struct Source {
  std::string_view label;
  std::string_view metric;
  uint64_t (*read)(const Readings&);
};

// One line per kind of loss; the order is the summary's.
constexpr Source kSources[] = {
    {"kernel drops", "kernel_drops", [](const Readings& r) { return r.drops.dropped; }},
    {"interface drops", "interface_drops", [](const Readings& r) { return r.drops.ifDropped; }},
    {"holes", "holes", [](const Readings& r) { return r.stream.holes; }},
    {"hole bytes", "hole_bytes", [](const Readings& r) { return r.stream.holeBytes; }},
    {"bytes given up", "bytes_given_up", [](const Readings& r) { return r.stream.discardedBytes; }},
    {"commands untimed", "commands_untimed", [](const Readings& r) { return r.commands.untimed; }},
    {"commands unanswered", "commands_unanswered",
     [](const Readings& r) { return r.commands.unanswered; }},
    {"values streamed past", "values_streamed_past",
     [](const Readings& r) { return r.commands.valuesStreamed; }},
};

}  // namespace

std::vector<Loss> Losses() {
  const Readings r;
  std::vector<Loss> out;
  out.reserve(std::size(kSources));
  for (const Source& s : kSources) out.push_back({s.label, s.metric, s.read(r)});
  return out;
}

std::vector<Loss> LossesSince(const std::vector<Loss>& start) {
  std::vector<Loss> now = Losses();
  for (size_t i = 0; i < now.size() && i < start.size(); ++i) {
    now[i].value -= std::min(now[i].value, start[i].value);
  }
  return now;
}

std::string LossSummary(const std::vector<Loss>& l) {
  std::string out = "Losses since start:";
  for (size_t i = 0; i < l.size(); ++i) {
    AppendFormat(out, "%s %s %d", i ? "," : "", l[i].label, l[i].value);
  }
  return out;
}

std::string LossesSeen(const std::vector<Loss>& l) {
  std::string out;
  for (const Loss& x : l) {
    if (x.value != 0) AppendFormat(out, "%s%s %d", out.empty() ? "" : ", ", x.label, x.value);
  }
  return out;
}

}  // namespace twa::redis
