#include "queryagent/sampler.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "log/log.h"
#include "queryagent/filters.h"
#include "queryagent/querylog.h"
#include "sketch/sketch.h"

namespace twa::queryagent {

namespace {

constexpr size_t kEventBatch = 1024;
// How long states may wait for the tracker's queue while no event comes.
constexpr auto kStatesLag = std::chrono::milliseconds(10);

// A start-up filter in a chain; the filter outlives the chain.
class SharedFilter : public Filter {
 public:
  explicit SharedFilter(std::shared_ptr<Filter> f) : f_(std::move(f)) {}
  Result Check(WallTime now, const Event& e, Result r) override { return f_->Check(now, e, r); }

 private:
  std::shared_ptr<Filter> f_;
};

// Whether a sketch of max-sample-slots entries can be made.
Error CheckSampleSlots(int64_t n) {
  if (n < 0 || n > std::numeric_limits<uint32_t>::max() ||
      !sketch::RowSizes(static_cast<uint32_t>(n)))
    return Errorf("max-sample-slots %d: %v", n, sketch::kUnsupportedSize);
  return Error();
}

std::expected<sketch::lastseen32::Sketch, Error> SampleSlotsSketch(int64_t n) {
  if (Error err = CheckSampleSlots(n)) return std::unexpected(err);
  auto sk = sketch::lastseen32::NewSketch(static_cast<uint32_t>(n));
  if (!sk) return std::unexpected(Errorf("max-sample-slots %d: %v", n, sk.error()));
  return sk;
}

bool ProbabilityWanted(const SamplerOptions& o) {
  return o.sampleInterval >= 1 && o.maxSampleSlots > 0;
}

WallTime SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::expected<StartupFilters, Error> NewStartupFilters(const SamplerOptions& o) {
  StartupFilters f;
  // The probability filter is made by each run of the sampler; its size is
  // checked here, at start.
  if (ProbabilityWanted(o)) {
    if (Error err = CheckSampleSlots(o.maxSampleSlots)) return std::unexpected(err);
  }
  if (!o.queryAuditPattern.empty()) {
    auto a = audit::New(o.queryAuditPattern);
    if (!a) return std::unexpected(a.error());
    f.audit = std::move(*a);
  }
  if (o.enableAuditFirstFilter) {
    auto sk = SampleSlotsSketch(o.maxSampleSlots);
    if (!sk) return std::unexpected(sk.error());
    f.auditFirst = std::make_shared<AuditFirst>(std::move(*sk));
  }
  if (auto ids = ParseDebugQueries(o.debugQueries); !ids.empty())
    f.debugQueries = std::make_shared<DebugQueriesFilter>(std::move(ids));
  if (!o.queryWhitelistPattern.empty() || !o.queryBlacklistPattern.empty()) {
    auto p = pattern::New(o.queryWhitelistPattern, o.queryBlacklistPattern);
    if (!p) return std::unexpected(p.error());
    f.pattern = std::move(*p);
  }
  return f;
}

std::expected<FilterChain, Error> NewFilterChain(const SamplerOptions& o,
                                                 const StartupFilters& startup) {
  FilterChain chain;
  auto shared = [&chain](const std::shared_ptr<Filter>& f) {
    if (f) chain.Add(std::make_unique<SharedFilter>(f));
  };
  chain.Add(std::make_unique<EligibleFilter>());
  if (o.sampleMinFamilyTime > 0)
    chain.Add(std::make_unique<LongRunningFilter>(o.sampleMinFamilyTime));
  if (ProbabilityWanted(o)) {
    auto sk = SampleSlotsSketch(o.maxSampleSlots);
    if (!sk) return std::unexpected(sk.error());
    chain.Add(std::make_unique<ProbabilityFilter>(o.sampleInterval, std::move(*sk), o.uniform));
  }
  chain.Add(std::make_unique<ErrorFilter>());
  // A limit of 0 or less adds nothing.
  if (o.sampleRateLimit > 0) chain.Add(limit::New(o.sampleRateLimit));
  shared(startup.audit);
  shared(startup.auditFirst);
  shared(startup.debugQueries);
  chain.Add(std::make_unique<DropUnsampledFilter>());
  chain.Add(std::make_unique<DropTarnwellQueriesFilter>());
  shared(startup.pattern);
  return chain;
}

void SampleStats(redis::QueryEventChan& events, DigestQueue* digestQueue,
                 api::QuerySampleChan* samples, SampleDigestStateChan* states,
                 [[maybe_unused]] bool truncatedFlag, const SamplerOptions& opts,
                 const StartupFilters& startup) {
  auto chain = NewFilterChain(opts, startup);
  // Start-up checked these options already (NewStartupFilters).
  if (!chain) log::Fatalf("%v", chain.error());
  const std::function<WallTime()> now = opts.now ? opts.now : SystemNow;
  // States go to the tracker a received batch at a time: one lock and one
  // wake-up per batch instead of one per event.
  std::vector<SampleDigestState> pending;
  auto report = [states, &pending](SampleDigestState s) {
    if (states) pending.push_back(s);
  };

  // The clock is read once per batch of events.
  WallTime batchTime{};
  auto sample = [&](const redis::QueryEvent& e) {
    const uint64_t id = e.QueryID();
    Result r = chain->Check(batchTime, e);
    if (r.Important()) report(SampleImportant);
    if (r.Audit()) report(SampleAudit);
    if (r.RateLimited()) report(SampleRateLimited);
    if (r.Drop()) {
      report(SampleDropped);
      return;
    }
    if (!r.Sample() || id == 0) return;

    std::string_view text = e.Text();
    const int64_t limit = r.Important() ? opts.maxImportantSampleLength : opts.maxSampleLength;
    const size_t maxLen = limit < 0 ? 0 : static_cast<size_t>(limit);
    bool truncated = false;
    if (text.size() > maxLen) {
      text = text.substr(0, maxLen);
      truncated = true;
      if (r.Important()) {
        log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", id,
                    e.Action());
      } else {
        log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id,
                    e.Action());
      }
    } else {
      log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", id,
                  e.Action(), e.Database(), text.size(), e.Warnings() != 0, !e.Error().empty(),
                  e.Tags().size());
    }

    api::QuerySample qs;
    qs.Query = id;
    qs.Database = e.Database();
    qs.User = e.User();
    qs.Origin = e.Origin();
    qs.ApplicationName = e.ApplicationName();
    qs.ConnectionId = e.ConnectionId();
    qs.TextEmptyReason = e.TextEmptyReason();
    qs.Host = opts.hostID;
    qs.Ts = UnixSecond32(e.Timestamp());
    qs.Latency = std::chrono::duration<double>(e.Duration()).count();
    qs.SampleError = e.Error();
    qs.SampleWarnings = e.Warnings();
    qs.Text = text;
    qs.Truncated = truncated;
    if (auto* p = dynamic_cast<const redis::QueryEventWithPlan*>(&e); p && !p->Plan().empty())
      qs.Plan = api::json(std::string(p->Plan()));
    if (auto* in = dynamic_cast<const redis::QueryEventInternal*>(&e)) {
      for (const auto& [k, v] : in->Internal()) qs.Internal[k] = std::string(v.begin(), v.end());
    }
    if (!samples->TrySend(std::move(qs))) {
      log::Debugf("unable to send sample for %016x/%s", id, e.Action());
      report(SampleFailedSend);
    } else {
      report(SampleSent);
    }
  };

  auto handle = [&](const redis::QueryEvent& e) {
    if (e.IsBlacklisted()) return;
    if (!e.Digest().empty() && digestQueue && !opts.dryRun) {
      QueueStatus st = digestQueue->QueueQueryDigest(e.QueryID(), 0, "", e.Digest(), std::nullopt);
      switch (st) {
        case QueueStatusQueued:
          report(DigestSent);
          if (WriteQueryLog(e)) log::Debugf("Couldn't log query %v", e.QueryID());
          break;
        case QueueStatusKnown:
          break;
        case QueueStatusDiscarded:
          report(DigestDiscarded);
          break;
        default:
          log::Debugln("Unknown status queueing digest:", static_cast<int>(st));
      }
    }
    if (samples) sample(e);
  };

  // Most events give one state: a batch no larger than the states queue lets
  // its states go in one hand-over, without waiting for the tracker to make room.
  const size_t most =
      states && states->Cap() > 0 ? std::min(kEventBatch, states->Cap()) : kEventBatch;
  // States that do not fit in the tracker's queue wait for the next batch
  // instead of stopping the sampler until the tracker has run; once a few
  // batches' worth wait, or no event came for kStatesLag, they are handed
  // over whatever that takes (the tracker's counts never lag behind an idle
  // sampler).
  const size_t hold = 4 * most;
  std::vector<redis::QueryEventPtr> batch;
  batch.reserve(most);
  for (;;) {
    size_t got;
    if (pending.empty()) {
      got = events.RecvBatch(&batch, most);
    } else {
      bool timedOut = false;
      got = events.RecvBatchUntil(&batch, most, std::chrono::steady_clock::now() + kStatesLag,
                                  &timedOut);
      if (timedOut) {
        states->SendBatch(&pending);
        continue;
      }
    }
    if (got == 0) break;
    batchTime = now();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i + redis::kPrefetchAhead < batch.size())
        redis::PrefetchEvent(batch[i + redis::kPrefetchAhead]);
      if (batch[i]) handle(*batch[i]);
    }
    batch.clear();
    if (pending.size() > hold) {
      states->SendBatch(&pending);
    } else if (!pending.empty()) {
      states->SendWhatFits(&pending);
    }
  }
  if (!pending.empty()) states->SendBatch(&pending);
}

}  // namespace twa::queryagent
