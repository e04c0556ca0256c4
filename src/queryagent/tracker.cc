/*
 * Folds a stream of per-sample state codes into running totals and turns them into one metrics
 * sample per tick. A single loop waits on two channels: a state raises its counter and feeds the
 * rate detector, and a tick builds a sample from both. Building a sample also acts on a high rate,
 * by raising the digest level and reporting an event. The counters, detector and batch are locals
 * of that loop, so they need no lock.
 */
#include "queryagent/tracker.h"

#include <array>
#include <vector>

#include "base/format.h"
#include "base/rand.h"
#include "log/log.h"
#include "queryagent/ratedetector.h"
#include "redis/digestlevel.h"

namespace twa::queryagent {

namespace {

// Metric suffixes by SampleDigestState.
constexpr std::array<const char*, 8> kCounterNames = {
    "samples_sent.tput",      "samples_failedsend.tput",  "samples_audit.tput",
    "samples_important.tput", "samples_ratelimited.tput", "samples_dropped.tput",
    "digests_sent.tput",      "digests_discarded.tput",
};

constexpr size_t kStateBatch = 1024;

}  // namespace

void TrackSamplesDigests(api::Client* apiClient, SampleDigestStateChan& states, TickChan& ticks,
                         telemetry::SampleChan& samples, uint64_t hostId, bool dryRun,
                         const TrackOptions& opts) {
  using Clock = std::chrono::system_clock;
  const std::function<Clock::time_point()> now = opts.now ? opts.now : [] { return Clock::now(); };
  const std::string prefix = "agents." + opts.agentName + ".";
  ratedetector::Detector detector = ratedetector::New(opts.maxAvgDigestRate, now());
  redis::DigestLevel* level = redis::DigestLevelByAgent(opts.agentName);
  std::array<uint64_t, kCounterNames.size()> counts{};
  std::vector<SampleDigestState> batch;

  auto createEvent = [&](const api::Event& ev) {
    if (opts.createEvent) return opts.createEvent(ev);
    return apiClient->Events.Create(ev);
  };

  // One sample of the counts so far, at t.
  auto emit = [&](Clock::time_point t) {
    telemetry::Sample s;
    s.Host = hostId;
    s.Timestamp = telemetry::TsOf(t);
    // Totals are not cleared after a tick: 5 and then 12 for one counter means 7 in between.
    for (size_t k = 0; k < counts.size(); ++k)
      s.Put(prefix + kCounterNames[k], static_cast<double>(counts[k]), telemetry::kTypeTotal);
    s.Put(prefix + "digests.avg_tput", detector.Rate(), telemetry::kTypeGauge);
    if (detector.HighRate()) {
      s.Put(prefix + "digests.high_rate", 1, telemetry::kTypeGauge);
      // The order matters: Increase() runs only with autolimit on and a level present, and its
      // false result skips both the event and the detector restart.
      if (opts.autolimitDigestRate && level != nullptr && level->Increase()) {
        const Clock::time_point at = now();
        api::Event ev;
        ev.Start = telemetry::TsOf(at).sec;
        ev.UUID = Rand();
        ev.Host = hostId;
        ev.Type = "High Distinct Query Rate";
        ev.Metric = prefix + "digests.avg_tput";
        ev.Level = "warn";
        ev.Message = Format(
            "High distinct query rate detected at ~%.1f new queries / sec. The digest level has "
            "been increased in the agent to limit the number of distinct queries. Please contact "
            "Tarnwell for support.",
            detector.Rate());
        if (!opts.createEvent && !apiClient) {
          // Nowhere to send the event: the log alone tells it.
          log::Warnln(ev.Message);
        } else if (api::RequestResult r = createEvent(ev); r.err) {
          log::Warnln("Failed to send high distinct query rate event:", r.err);
          log::Warnln(ev.Message);
        }
        // Starts measuring afresh, so the rate that caused this raise does not count towards
        // another. It must follow the message, which reads the old detector's rate.
        detector = ratedetector::New(opts.maxAvgDigestRate, at);
      }
    }
    if (!dryRun) samples.Send(std::move(s));
  };

  for (;;) {
    std::optional<SampleDigestState> st;
    std::optional<Clock::time_point> tick;
    Select sel;
    // An optional still empty after its channel is chosen means that channel has closed.
    sel.Recv(states, &st).Recv(ticks, &tick);
    if (sel.Wait() == 0) {
      // The end of the states (the shutdown) sends what was counted since the
      // last tick, which would otherwise be lost.
      if (!st) return emit(now());
      // Whatever else is queued is counted now too, at one time.
      batch.assign(1, *st);
      states.TryRecvBatch(&batch, kStateBatch);
      double sent = 0;
      for (SampleDigestState s : batch) {
        const auto code = static_cast<uint8_t>(s);
        // The state's number is its index in kCounterNames, so the two orders must match; with
        // eight names, 7 is counted and 8 only logged.
        if (code < counts.size()) {
          ++counts[code];
        } else {
          log::Warnln("Unknown Sample status sent to TrackSamplesDigests", static_cast<int>(code));
        }
        if (s == DigestSent) ++sent;
      }
      // One call covers the batch: five states with three DigestSent add 3.
      detector.Inc(now(), sent);
      continue;
    }
    if (!tick) return;
    emit(*tick);
  }
}

}  // namespace twa::queryagent
