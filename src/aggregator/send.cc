#include "aggregator/send.h"

#include <random>

#include "aggregator/client.h"
#include "aggregator/internal/sender.h"
#include "aggregator/internal/ticker.h"
#include "base/fault.h"
#include "telemetry/encode.h"

namespace twa::aggregator {

using internal::Counters;
using internal::packetPacer;
using internal::sender;
using telemetry::Sample;

std::string OwnPointName(const std::string& agentName) {
  return "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

namespace internal {

sender::sender(Client& c, const std::string& agentName)
    : client_(c), ownName_(agentName.empty() ? std::string() : OwnPointName(agentName)) {
  text_.reserve(kTextBufSize);
}

void sender::addOwnPoint(Sample& s) {
  // An empty sample stays empty, so an idle period produces no own point.
  if (s.Points.empty() || ownName_.empty()) return;
  // The size is evaluated before Put inserts the point, so a sample of 12 points reports 12, not
  // 13.
  s.Put(ownName_, static_cast<double>(s.Points.size()), telemetry::kTypeCount);
}

void sender::observe(const Sample& s) {
  obs_.clear();
  for (const auto& [_, p] : s.Points) {
    telemetry::Observation o;
    o.Host = s.Host;
    o.Name = p.Name;
    o.Value = p.Value;
    o.Type = p.Type;
    o.Timestamp = s.Timestamp;
    obs_.push_back(o);
  }
}

// Writes and bytes are counted before the outcome is known, so cntBytes includes bytes that failed
// to go out.
void sender::writeText() {
  ++c_.cntWrites;
  c_.cntBytes += static_cast<int64_t>(text_.size());
  auto r = client_.Write(text_);
  if (r.err) {
    ++c_.cntWriteErrors;
    c_.lastErr = r.err;
  } else if (r.n != static_cast<int64_t>(text_.size())) {
    ++c_.cntWriteErrors;
    c_.lastErr = Errorf("error sending packet (%d bytes) to aggregator: sent %d bytes",
                        text_.size(), r.n);
  }
  // Cleared after a failure as well: the lost lines are not carried into the next datagram.
  text_.clear();
  // A single line longer than the buffer grew it; start again at the usual size.
  if (text_.capacity() > kTextBufSize) {
    std::string fresh;
    fresh.reserve(kTextBufSize);
    text_.swap(fresh);
  }
}

template <class Encode>
void sender::sendLines(const Sample& s, Encode encode) {
  observe(s);
  for (const auto& o : obs_) {
    if (!encode(o, text_)) {
      ++c_.cntSkipped;
      c_.lastErr = Errorf("metric %.64s: the value %v has no StatsD form", o.Name, o.Value);
      continue;
    }
    ++c_.cntMetrics;
    if (text_.size() >= kTextCut) {
      writeText();
    } else {
      text_ += '\n';
    }
  }
  if (!text_.empty()) writeText();
}

void sender::sendText(const Sample& s) {
  sendLines(s, [](const telemetry::Observation& o, std::string& buf) {
    telemetry::encodeObservation(o, buf);
    return true;
  });
}

void sender::sendStatsd(const Sample& s) { sendLines(s, telemetry::encodeObservationStatsd); }

void sender::sendBinary(const Sample& s, size_t bufSize) {
  observe(s);
  if (bin_.size() != bufSize) bin_.assign(bufSize, 0);
  std::span<const telemetry::Observation> rest(obs_);
  while (!rest.empty()) {
    auto r = telemetry::encodeObservationsBinbuf(rest, bin_);
    // No point was consumed, so rest would not shrink and the loop would spin. A name that is too
    // long costs just that point; any other cause gives up the remainder of the sample.
    if (r.count == 0) {
      const auto& first = rest.front();
      if (first.Name.size() > telemetry::kMaxBinaryNameLen) {
        // Its length would not fit its byte: skip the point, keep the rest.
        ++c_.cntSkipped;
        c_.lastErr = Errorf("metric name of %d bytes too long for the binary form: %.64s...",
                            first.Name.size(), first.Name);
        rest = rest.subspan(1);
        continue;
      }
      c_.lastErr = Error("encodeObservationsBinbuf returned 0");
      return;
    }
    c_.cntMetrics += static_cast<int64_t>(r.count);
    c_.cntBytes += static_cast<int64_t>(r.packet.size());
    ++c_.cntWrites;
    auto w = client_.Write(std::string_view(reinterpret_cast<const char*>(r.packet.data()),
                                            r.packet.size()));
    if (w.err) {
      ++c_.cntWriteErrors;
      c_.lastErr = w.err;
      // On a stream client this closes the connection, so the next packet does not follow a broken
      // one. On UDP it does nothing.
      client_.Reset();
    } else if (w.n != static_cast<int64_t>(r.packet.size())) {
      ++c_.cntWriteErrors;
      c_.lastErr = Errorf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes",
                          r.count, r.packet.size(), w.n);
      client_.Reset();
    }
    // Advances after a failed write too, so the failed packet's points are lost and the following
    // ones still get their turn.
    rest = rest.subspan(r.count);
  }
}

std::string sender::reportLine(const std::string& prefix) const {
  return Format("%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
                prefix, c_.cntMetrics, c_.cntBytes, c_.cntWrites, c_.cntWriteErrors, c_.lastErr);
}

namespace {
Duration withinSecond(packetPacer::TimePoint now) {
  return std::chrono::duration_cast<Duration>(now.time_since_epoch()) % std::chrono::seconds(1);
}
}  // namespace

void packetPacer::onTick(TimePoint now) {
  Duration ns = withinSecond(now);
  // Nothing is released in the first 29 ms of a second. Subtracting that period makes the budget
  // start at one cap: at 30 ms elapsed is 1 ms, at 60 ms it is 31 ms and the budget is two caps.
  if (ns > kPacingPeriod) flush(ns > kPacingEnd, ns - kPacingPeriod, now);
}

void packetPacer::onSample(Sample&& smp, TimePoint now) {
  // A sample stamped before the current time's stamp is late already, so it skips the queue and
  // does not count towards the average.
  if (smp.Timestamp < telemetry::TsOf(now)) {
    s_.sendBinary(smp, kBinPacketSize);
    return;
  }
  if (withinSecond(now) < kPacingEnd) {
    // Counted before the move on the next line empties the sample.
    queued_ += smp.GetNumMetrics();
    pending_.push_back(std::move(smp));
    return;
  }
  // Past 725 ms samples are no longer held. Older pending ones go first, which keeps the sending
  // order.
  if (!pending_.empty()) flush(true, Duration::zero(), now);
  if (queued_ != 0) {
    // A moving average in which the new count weighs one fifteenth: 400 queued points and an
    // average of 100 give (400 + 1400) / 15 = 120. It sets the per-tick cap for later releases.
    average_ = (static_cast<double>(queued_) + 14 * average_) / 15;
    queued_ = 0;
  }
  s_.sendBinary(smp, kBinPacketSize);
}

void packetPacer::flush(bool all, Duration elapsed, TimePoint now) {
  if (pending_.empty()) return;
  if (all) {
    for (const auto& smp : pending_) s_.sendBinary(smp, kBinPacketSize);
    pending_.clear();
    released_ = 0;
    return;
  }
  // The budget grows by one cap per tick since the pacing started this
  // second. Points released in an earlier second do not count against it
  // (an empty list at the final tick leaves them standing).
  uint32_t sec = telemetry::TsOf(now).sec;
  if (sec != releasedSec_) {
    released_ = 0;
    releasedSec_ = sec;
  }
  // With an average of 100 the cap is (300 + 25) / 50 = 6. At 60 ms elapsed, 60 / 29 + 1 = 3, so
  // the mark is 18 points. Because the mark follows the time and not the tick count, a missed tick
  // is made up by the next one.
  const int64_t mark = perTickCap() * (elapsed / kPacingPeriod + 1);
  // At least one sample leaves per call, so the list drains even when the cap rounds down to 0.
  // Samples are not split: with 10 points each and a mark of 18, two go out and released_ ends at
  // 20.
  do {
    released_ += pending_.front().GetNumMetrics();
    s_.sendBinary(pending_.front(), kBinPacketSize);
    pending_.pop_front();
  } while (!pending_.empty() && released_ < mark);
}

}  // namespace internal

namespace {

std::unique_ptr<Client> commonStart(const std::string& addr, const log::Logger* logger) {
  auto c = NewClient("auto", addr);
  if (!c) {
    if (logger) logger->Fatalln("unable to create client for", addr, ":", c.error());
    // Also covers a null logger, so the failed result is not dereferenced below.
    Panicf("unable to create client");
  }
  return std::move(*c);
}

// A tick queue: the caller's, or one of a ticker owned here.
struct TickSource {
  // Null when the caller supplied the queue; Stop then leaves that queue alone.
  std::unique_ptr<internal::Ticker> own;
  Chan<Unit>* ch;
  TickSource(Chan<Unit>* given, Duration period, Duration delay = Duration::zero()) {
    if (given) {
      ch = given;
    } else {
      own = std::make_unique<internal::Ticker>(period, delay);
      ch = &own->C();
    }
  }
  void Stop() {
    if (own) own->Stop();
  }
};

void report(sender& s, const log::Logger* logger, const std::string& prefix) {
  if (logger) logger->Printf("%s", s.reportLine(prefix));
}

WallClock clockOf(const LoopOptions& opts) {
  if (opts.clock) return opts.clock;
  return [] { return std::chrono::system_clock::now(); };
}

void sendGobsToAggregatorStream(telemetry::SampleChan& samples, sender& s,
                                const log::Logger* logger, TickSource& reportTicks) {
  const std::string prefix = "sendGobsToAggregatorStream(" + s.client().Addr() + ")";
  for (;;) {
    std::optional<Sample> smp;
    Select sel;
    sel.Recv(samples, &smp).Recv(*reportTicks.ch);
    if (sel.Wait() == 0) {
      // An empty result means the queue is closed and drained, not that a sample was empty.
      if (!smp) break;
      s.addOwnPoint(*smp);
      s.sendBinary(*smp, internal::kBinStreamSize);
    } else {
      report(s, logger, prefix);
      s.resetCounters();
    }
  }
  report(s, logger, prefix + " (exiting)");
  reportTicks.Stop();
}

void sendGobsToAggregatorPacket(telemetry::SampleChan& samples, sender& s,
                                const log::Logger* logger, TickSource& reportTicks,
                                const LoopOptions& opts) {
  const std::string prefix = "sendGobsToAggregatorPacket(" + s.client().Addr() + ")";
  WallClock now = clockOf(opts);
  // A random phase, so that agents started together do not send in step.
  std::mt19937_64 rng(static_cast<uint64_t>(
      std::chrono::duration_cast<Duration>(now().time_since_epoch()).count()));
  Duration phase(std::uniform_int_distribution<int64_t>(0, internal::kPacingPeriod.count() - 1)(rng));
  TickSource pacing(opts.pacingTicks, internal::kPacingPeriod, phase);
  packetPacer pacer(s);
  for (;;) {
    std::optional<Sample> smp;
    Select sel;
    sel.Recv(*pacing.ch).Recv(samples, &smp).Recv(*reportTicks.ch);
    int i = sel.Wait();
    if (i == 0) {
      pacer.onTick(now());
    } else if (i == 1) {
      if (!smp) break;
      // Must come before onSample, which may send the sample at once or count its points for
      // pacing.
      s.addOwnPoint(*smp);
      pacer.onSample(std::move(*smp), now());
    } else {
      report(s, logger, prefix);
      s.resetCounters();
    }
  }
  // Sends what is still held, before the last report so that it is counted, and while the client
  // is still open.
  pacer.close();
  report(s, logger, prefix + " (exiting)");
  reportTicks.Stop();
  pacing.Stop();
}

}  // namespace

namespace {

// The loop of both line forms: datagrams of lines, over a packet client only.
void sendLinesToAggregator(telemetry::SampleChan& samples, Signal* done, const std::string& addr,
                           const std::string& agentName, const log::Logger* logger,
                           const LoopOptions& opts, std::string_view name, bool statsd) {
  auto client = commonStart(addr, logger);
  TickSource reportTicks(opts.reportTicks, internal::kReportPeriod);
  if (!client->IsPacketOriented()) Panicf("plain over unix socket not yet supported");
  sender s(*client, agentName);
  const std::string prefix = std::string(name) + "(" + client->Addr() + ")";
  for (;;) {
    std::optional<Sample> smp;
    Select sel;
    sel.Recv(samples, &smp).Recv(*reportTicks.ch);
    if (sel.Wait() == 0) {
      if (!smp) break;
      if (smp->Points.empty()) continue;
      s.addOwnPoint(*smp);
      if (statsd) {
        s.sendStatsd(*smp);
      } else {
        s.sendText(*smp);
      }
    } else {
      report(s, logger, prefix);
      s.resetCounters();
    }
  }
  report(s, logger, prefix + " (exiting)");
  reportTicks.Stop();
  client->Close();
  if (done) done->Close();
}

}  // namespace

void SendToAggregator(telemetry::SampleChan& samples, Signal* done, const std::string& addr,
                      const std::string& agentName, const log::Logger* logger,
                      const LoopOptions& opts) {
  sendLinesToAggregator(samples, done, addr, agentName, logger, opts, "SendToAggregator", false);
}

void SendStatsdToAggregator(telemetry::SampleChan& samples, Signal* done, const std::string& addr,
                            const std::string& agentName, const log::Logger* logger,
                            const LoopOptions& opts) {
  sendLinesToAggregator(samples, done, addr, agentName, logger, opts, "SendStatsdToAggregator",
                        true);
}

void SendGobsToAggregator(telemetry::SampleChan& samples, Signal* done, const std::string& addr,
                          const std::string& agentName, const log::Logger* logger,
                          const LoopOptions& opts) {
  auto client = commonStart(addr, logger);
  TickSource reportTicks(opts.reportTicks, internal::kReportPeriod);
  sender s(*client, agentName);
  if (client->IsPacketOriented()) {
    sendGobsToAggregatorPacket(samples, s, logger, reportTicks, opts);
  } else {
    sendGobsToAggregatorStream(samples, s, logger, reportTicks);
  }
  client->Close();
  // Signalled last, so whoever waits on done knows that the writes are over and the client is
  // closed.
  if (done) done->Close();
}

}  // namespace twa::aggregator
