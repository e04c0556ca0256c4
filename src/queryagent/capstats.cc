/*
 * Turns connection events, SYN latencies, capture counters and login results into telemetry
 * samples, one per tick. Each sampling loop runs on its caller's thread until one of its queues
 * closes or its packet source reports the end. Counts live in the loop's own locals, so they need
 * no lock. Connection counts keep growing and go out as totals; SYN and login counts start again
 * after each tick and go out as gauges. The login queue is the one piece of state shared here: it
 * must be set before its sampler starts, because the sampler fetches it once.
 */
#include "queryagent/capstats.h"

#include <array>
#include <atomic>
#include <optional>

#include "base/membudget.h"
#include "dbagent/metrics.h"
#include "log/log.h"
#include "redis/losses.h"
#include "redis/conn.h"

namespace twa::queryagent {

namespace {

using Tick = std::chrono::system_clock::time_point;
using telemetry::kTypeGauge;
using telemetry::kTypeTotal;

telemetry::Sample NewSample(uint64_t host, Tick t) {
  telemetry::Sample s;
  s.Host = host;
  s.Timestamp = telemetry::TsOf(t);
  return s;
}

// A dry run still drains the queues and builds the sample; only the send is left out.
void Deliver(telemetry::SampleChan& samples, telemetry::Sample s, bool dryRun) {
  if (!dryRun) samples.Send(std::move(s));
}

}  // namespace

// Both queues are served by one select loop, so counting and sending never overlap. If the ticks
// close first, the loop returns without a last sample. totals may be null; otherwise it mirrors
// the counts for readers elsewhere.
void SampleSnifferEvents(Chan<sniffer::ConnectionState>& events, TickChan& ticks,
                         telemetry::SampleChan& samples, uint64_t host, bool dryRun,
                         std::string_view metricPrefix, ConnectionEventTotals* totals) {
  const std::string prefix = "agents." + std::string(metricPrefix) + ".connections";
  // Order matters: entry k names event value k + 1, so ".open.syn.tput" is value 1 and
  // ".encrypted.tput" value 9.
  static constexpr std::array<const char*, 9> kNames = {
      ".open.syn.tput",   ".open.nosyn.tput",  ".open.hint.tput",
      ".close.fin.tput",  ".close.rst.tput",   ".close.lru.tput",
      ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput",
  };
  // Slot 0 stays unused. The counts are never reset, as they are sent as totals.
  std::array<uint64_t, 10> counts{};  // index = event value
  uint64_t tickCount = 0;
  auto emit = [&](Tick t) {
    auto s = NewSample(host, t);
    for (size_t k = 0; k < kNames.size(); ++k)
      s.Put(prefix + kNames[k], static_cast<double>(counts[k + 1]), kTypeTotal);
    // Values 1 to 3 open a connection and 4 to 8 close one; 9 (encrypted) does neither and is left
    // out. With 8 opens and 5 closes the gauge is 3. The signed type lets it go below zero instead
    // of wrapping when closes outnumber opens.
    int64_t opened = static_cast<int64_t>(counts[1] + counts[2] + counts[3]);
    int64_t closed = static_cast<int64_t>(counts[4] + counts[5] + counts[6] + counts[7] + counts[8]);
    s.Put(prefix + ".tracked.count", static_cast<double>(opened - closed), kTypeGauge);
    // Returned to the caller so that the logged summary shows the same figures as the sample.
    const std::vector<redis::Loss> losses = redis::Losses();
    const std::string lossPrefix = "agents." + std::string(metricPrefix) + ".loss.";
    for (const redis::Loss& l : losses) {
      s.Put(lossPrefix + std::string(l.metric), static_cast<double>(l.value), kTypeTotal);
    }
    Deliver(samples, std::move(s), dryRun);
    return losses;
  };
  for (;;) {
    std::optional<sniffer::ConnectionState> ev;
    std::optional<Tick> tick;
    // Wait returns the index of the ready queue in the order of the Recv calls: 0 for events, 1
    // for ticks. A value left empty means that queue is closed.
    Select sel;
    sel.Recv(events, &ev).Recv(ticks, &tick);
    int i = sel.Wait();
    if (i == 0) {
      // The end of the events (the shutdown) sends the counts since the last
      // tick, which would otherwise be lost.
      if (!ev) {
        emit(std::chrono::system_clock::now());
        return;
      }
      // Keeps the index inside counts; other values are ignored.
      if (*ev >= 1 && *ev <= 9) {
        ++counts[*ev];
        // Relaxed order is enough for separate counters, but a reader may see one updated before
        // another.
        if (totals) (*totals)[*ev].store(counts[*ev], std::memory_order_relaxed);
      }
      continue;
    }
    if (!tick) return;
    const std::vector<redis::Loss> losses = emit(*tick);
    if (++tickCount % redis::kLossSummaryTicks == 0) log::Println(redis::LossSummary(losses));
  }
}

// Sends the number of latencies and their sum per interval, not an average: 200 µs and 300 µs give
// 2 and 500. When either queue closes, the loop ends without sending the partial interval.
void SampleSynResponseEvents(Chan<Duration>& latencies, TickChan& ticks,
                             telemetry::SampleChan& samples, uint64_t host, bool dryRun) {
  uint64_t count = 0;
  int64_t sumNs = 0;
  for (;;) {
    std::optional<Duration> lat;
    std::optional<Tick> tick;
    Select sel;
    sel.Recv(latencies, &lat).Recv(ticks, &tick);
    int i = sel.Wait();
    if (i == 0) {
      if (!lat) return;
      ++count;
      // A latency of zero or less is implausible; it counts as 1 µs.
      sumNs += lat->count() <= 0 ? 1000 : lat->count();
      continue;
    }
    if (!tick) return;
    auto s = NewSample(host, *tick);
    s.Put("host.connections.tput", static_cast<double>(count), kTypeGauge);
    s.Put("host.connections.time_us", static_cast<double>(sumNs) / 1000, kTypeGauge);
    count = 0;
    sumNs = 0;
    Deliver(samples, std::move(s), dryRun);
  }
}

// Reads the source's counters once per tick and passes them on as they stand. The withHostTotals
// metrics carry no device name, so with several devices only one loop should set it, or the same
// series is sent more than once.
void SamplePacketStats(std::string_view device, const PacketStatsSources& src, TickChan& ticks,
                       telemetry::SampleChan& samples, uint64_t host, bool withHostTotals,
                       bool dryRun, uint64_t subsampleScale) {
  const std::string prefix =
      "agents.all.libpcap." + telemetry::ScrubMetricNameComponent(std::string(device));
  while (auto tick = ticks.Recv()) {
    auto st = src.packetStats();
    // The end of the capture ends the loop. Another error costs just this tick's sample, and the
    // next tick tries again.
    if (!st) {
      if (st.error().Is(sniffer::ErrEOF())) return;
      log::Warnf("PacketStats: %v", st.error());
      continue;
    }
    auto s = NewSample(host, *tick);
    s.Put(prefix + ".packets_received.tput", st->Received, kTypeTotal);
    s.Put(prefix + ".packets_captured.tput", st->Captured, kTypeTotal);
    s.Put(prefix + ".packets_dropped.tput", st->Dropped, kTypeTotal);
    s.Put(prefix + ".packets_ifdropped.tput", st->IfDropped, kTypeTotal);
    for (const auto& [code, n] : st->DecodeErr)
      s.Put(prefix + ".packets_decerr_" + code + ".tput", n, kTypeTotal);
    s.Put(prefix + ".connections_tracked.count", st->ConnTracked, kTypeGauge);
    if (withHostTotals) {
      // The memory budget and the connection workers, process-wide.
      const budget::Stats b = budget::GetStats();
      s.Put("agents.all.membudget.bytes", static_cast<double>(b.inUse), kTypeGauge);
      s.Put("agents.all.membudget.limit", static_cast<double>(b.limit), kTypeGauge);
      s.Put("agents.all.membudget.giveups.tput", static_cast<double>(b.giveUps), kTypeTotal);
      s.Put("agents.all.membudget.given_up_bytes.tput", static_cast<double>(b.bytesGivenUp),
            kTypeTotal);
      s.Put("agents.all.membudget.commands_given_up.tput",
            static_cast<double>(redis::PendingGivenUp()), kTypeTotal);
      s.Put("agents.all.workers.count", static_cast<double>(sniffer::Workers()), kTypeGauge);
      s.Put("agents.all.workers.refused.tput", static_cast<double>(sniffer::WorkersRefused()),
            kTypeTotal);
    }
    // While the source is not alive the two byte metrics are absent rather than zero. Scaling
    // estimates the full traffic from a subsample: 1000 bytes at a scale of 4 are reported as
    // 4000.
    if (withHostTotals && src.isAlive()) {
      auto [req, resp] = src.globalStats();
      s.Put("host.status.bytes_received", static_cast<double>(req * subsampleScale), kTypeTotal);
      s.Put("host.status.bytes_sent", static_cast<double>(resp * subsampleScale), kTypeTotal);
    }
    Deliver(samples, std::move(s), dryRun);
  }
}

// Binds the loop to a live sniffer. The lambda holds sn by reference, so sn must outlive this
// call, which returns only when the loop ends.
void SamplePacketStats(std::string_view device, sniffer::TcpConnectionSniffer& sn, TickChan& ticks,
                       telemetry::SampleChan& samples, uint64_t host, bool withHostTotals,
                       bool dryRun, uint64_t subsampleScale) {
  PacketStatsSources src{
      [&sn] { return sn.GetPacketStats(); },
      [] { return sniffer::GetGlobalStats(); },
      [] { return dbagent::IsAlive(); },
  };
  SamplePacketStats(device, src, ticks, samples, host, withHostTotals, dryRun, subsampleScale);
}

namespace {
std::mutex gLoginMu;
// Null while no login source is set. Shared ownership keeps the queue alive for a running sampler
// after the slot is replaced or cleared.
std::shared_ptr<LoginEventChan> gLoginEvents;  // guarded by gLoginMu
}  // namespace

void SetLoginEvents(std::shared_ptr<LoginEventChan> ch) {
  std::lock_guard<std::mutex> l(gLoginMu);
  gLoginEvents = std::move(ch);
}

std::shared_ptr<LoginEventChan> LoginEvents() {
  std::lock_guard<std::mutex> l(gLoginMu);
  return gLoginEvents;
}

// Later SetLoginEvents calls do not reach a running loop. With no queue set, it sends zeros on
// each tick. done may be null.
void SampleLoginFailureEvents(TickChan& ticks, telemetry::SampleChan& samples, uint64_t host,
                              bool dryRun, Signal* done) {
  std::shared_ptr<LoginEventChan> events = LoginEvents();
  uint64_t blocked = 0, failure = 0, other = 0;
  auto emit = [&](Tick t) {
    auto s = NewSample(host, t);
    s.Put("host.auth.blocked.tput", static_cast<double>(blocked), kTypeGauge);
    s.Put("host.auth.failure.tput", static_cast<double>(failure), kTypeGauge);
    s.Put("host.auth.other.tput", static_cast<double>(other), kTypeGauge);
    // The sample already holds the values, so the next interval can start from zero.
    blocked = failure = other = 0;
    Deliver(samples, std::move(s), dryRun);
  };
  for (;;) {
    std::optional<LoginEvent> ev;
    std::optional<Tick> tick;
    Select sel;
    // Ticks come first so that their index is 0 whether or not the login queue is added; index 1
    // is then always a login event.
    sel.Recv(ticks, &tick);
    if (events) sel.Recv(*events, &ev);
    int i = sel.Wait();
    if (i == 1) {
      if (!ev) {
        // What the last, partial second saw goes out before the shutdown goes on.
        if (blocked + failure + other > 0) emit(std::chrono::system_clock::now());
        // The slot is cleared before done closes, so whoever waits on done finds the last sample
        // handled and the queue withdrawn.
        SetLoginEvents(nullptr);
        if (done) done->Close();
        return;
      }
      if (*ev == 0) {
        ++blocked;
      } else if (*ev == 1) {
        ++failure;
      } else {
        ++other;
      }
      continue;
    }
    if (!tick) return;
    emit(*tick);
  }
}

}  // namespace twa::queryagent
