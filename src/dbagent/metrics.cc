/*
 * Turns a stream of query events into one metric sample a second. SampleMetrics is the task loop:
 * it passes events to Families::Add, which adds them to the totals and to the families of their
 * query identifier, caller and verb. A second tick calls Emit, which first lends the second's
 * counts to the observer, if there is one, then writes and resets families through Emitter. A
 * minute tick calls Cleanup, which drops idle families and the lookup caches that point at them.
 * After a sample is sent the loop sets the process-wide checkpoint that IsAlive reads.
 */
#include "dbagent/metrics.h"

#include <array>
#include <cctype>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "dbagent/internal/id_index.h"
#include "dbagent/quantile.h"
#include "log/log.h"

namespace twa::dbagent {

// Bounds must stay in ascending order: LatencyBandOf takes the first that fits, and BandNames uses
// each label as the lower edge of the next band.
const std::array<LatencyBand, kLatencyBandCount>& LatencyBands() {
  static constexpr std::array<LatencyBand, kLatencyBandCount> kAll = {{
      {100'000, "100us"},
      {500'000, "500us"},
      {1'000'000, "1000us"},
      {5'000'000, "5000us"},
      {10'000'000, "10000us"},
      {20'000'000, "20000us"},
      {40'000'000, "40000us"},
      {80'000'000, "80000us"},
      {160'000'000, "160000us"},
      {320'000'000, "320000us"},
      {640'000'000, "640000us"},
      {1'000'000'000, "1000000us"},
      {INT64_MAX, "inf"},
  }};
  return kAll;
}

int LatencyBandOf(int64_t ns) {
  // 1 µs or less (the decoder's mark for implausible times) is in no band.
  if (ns <= 1000) return -1;
  const auto& bands = LatencyBands();
  for (size_t i = 0; i < bands.size(); ++i) {
    // Upper bounds are inclusive: 100,000 ns is in band 0 and 100,001 ns in band 1. The INT64_MAX
    // bound of the last band catches whatever passes the others.
    if (bands[i].upperNs >= ns) return static_cast<int>(i);
  }
  return static_cast<int>(bands.size()) - 1;
}

namespace {

using std::chrono::steady_clock;

// Quantile inserts are spaced by at least this much across all families,
// which caps them near 3,000 a second however busy the server is.
constexpr int64_t kQuantileSpacingNs = 333'333;
constexpr double kQueryEpsilon = 0.01;
constexpr double kTotalsEpsilon = 0.001;
constexpr std::string_view kDatabaseType = "redis";

struct ErrorStat {
  std::string code;
  uint32_t count = 0;
};

struct FamilyStats {
  explicit FamilyStats(double epsilon) : Quantiles(QuantileStream::P99(epsilon)) {}

  uint64_t Count = 0;
  int64_t Duration = 0;
  int64_t LockTime = 0;
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;
  std::vector<ErrorStat> Errors;
  QuantileStream Quantiles;
  // For the exposition endpoint only: the caller's host as first seen.
  std::string label;

  // Leaves label alone: it is set only when a caller family is created, so clearing it here would
  // lose it for later seconds.
  void Reset() {
    Count = 0;
    Duration = LockTime = 0;
    Warnings = AffectedRows = ExaminedRows = SentRows = 0;
    NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = RequestLen = 0;
    Errors.clear();
    Quantiles.Reset();
  }
};

struct QueryFamily {
  QueryFamily(uint64_t i, char a) : stats(kQueryEpsilon), id(i), action(a) {}
  FamilyStats stats;
  uint64_t id;
  char action;  // first letter of the action: the q of host.queries.q.
  // For the exposition endpoint only: the digest and this second's bands.
  std::string digest;
  BandCounts bands{};
  // A position and not a pointer, because the vector it refers to may move when it grows. SIZE_MAX
  // fails the bounds check in AddExposed, so a new family starts without a pair.
  size_t serverVerb = SIZE_MAX;  // the last server and verb of its commands
};

// One server endpoint and verb, for the exposition endpoint: this second's
// counts. Their number is bounded by the bindings times the command table,
// so they are never removed.
struct ServerVerb {
  std::string server;
  std::string command;
  uint64_t count = 0;
  int64_t duration = 0;
  BandCounts bands{};
  uint64_t replyBytes = 0;
  std::array<uint64_t, redis::kErrorClassCount> errors{};
};

// With is_transparent here and std::equal_to<>, the maps can be searched by string_view without
// building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Pads with zeros to nine characters so that names sort by latency: "100us" becomes "0000100us",
// while "1000000us" already has nine. "inf" stays as it is.
std::string PadLabel(std::string_view l) {
  if (l == "inf" || l.size() >= 9) return std::string(l);
  return std::string(9 - l.size(), '0') + std::string(l);
}

// Built once, on first use. Each name joins the previous band's label and its own, so the first
// holds "band_0000000us_0000100us" and the last "band_1000000us_inf".
const std::array<std::string, 13>& BandNames() {
  static const std::array<std::string, 13> names = [] {
    std::array<std::string, 13> n;
    const auto& bands = LatencyBands();
    std::string lower = "0us";
    for (size_t i = 0; i < bands.size(); ++i) {
      n[i] = "host.totals.queries.latency.band_" + PadLabel(lower) + "_" +
             PadLabel(bands[i].label) + ".count";
      lower = bands[i].label;
    }
    return n;
  }();
  return names;
}

bool IsSampleExplain(const redis::QueryEvent& e) {
  for (const auto& t : e.Tags())
    if (t.Name == "twopts" && t.Value == "sampleexplain") return true;
  return false;
}

// Values times the subsample scale, in 128 bits: with capture-subsampling
// above 32 the product of a second's durations and the scale passes 64 bits.
double Scaled(uint64_t v, uint64_t scale) {
  return static_cast<double>(static_cast<unsigned __int128>(v) * scale);
}
// Multiplies before dividing, so that less is lost to rounding: 1,500 ns at scale 4 gives 6 µs,
// where dividing first would give 4.
double ScaledMicros(int64_t ns, uint64_t scale) {
  return static_cast<double>(static_cast<__int128>(ns) * scale / 1000);
}

// Writes points under one prefix: the prefix stays in buf_, suffixes are
// appended and cut off again.
class Emitter {
 public:
  Emitter(telemetry::Sample& s, uint64_t scale) : s_(s), scale_(scale) {}

  void SetPrefix(std::string_view p) {
    buf_.assign(p);
    base_ = buf_.size();
  }
  std::string& Buf() { return buf_; }
  // Makes everything now in the buffer the prefix. A caller that appends through Buf() must call
  // this before Put, which otherwise cuts the buffer back to the old length.
  void MarkPrefix() { base_ = buf_.size(); }

  void Put(std::string_view suffix, double v, uint8_t type = telemetry::kTypeCount) {
    buf_.resize(base_);
    buf_.append(suffix);
    // Writing a name twice keeps one point with the later value, since try_emplace returns the
    // existing entry and the fields are then overwritten.
    auto [it, inserted] = s_.Points.try_emplace(buf_);
    it->second.Name = it->first;
    it->second.Value = v;
    it->second.Type = type;
  }
  void Put3(std::string_view a, std::string_view b, std::string_view c, double v) {
    buf_.resize(base_);
    buf_.append(a).append(b).append(c);
    auto [it, inserted] = s_.Points.try_emplace(buf_);
    it->second.Name = it->first;
    it->second.Value = v;
    it->second.Type = telemetry::kTypeCount;
  }

  // One family's points; withDbType also writes the error points with the
  // database type after ".errors.".
  void Family(FamilyStats& f, bool withDbType) {
    const uint64_t s = scale_;
    // A family can hold rows, flags or errors with a zero Count, because cursor operations add
    // those without being counted. Its rate and times are then left out, but the fields below are
    // still written.
    if (f.Count > 0) {
      Put(".tput", Scaled(f.Count, s));
      if (f.LockTime != 0) Put(".lock_time_us", ScaledMicros(f.LockTime, s));
      Put(".time_us", ScaledMicros(f.Duration, s));
      // The quantile is a latency and not a sum, so it is converted from nanoseconds to
      // microseconds but not multiplied by the scale.
      double q = f.Quantiles.Query(0.99);
      if (q != 0) Put(".p99_latency_us", q / 1000);
    }
    auto field = [&](std::string_view name, uint64_t v) {
      if (v != 0) Put(name, Scaled(v, s));
    };
    field(".warnings.tput", f.Warnings);
    field(".affected_rows.tput", f.AffectedRows);
    field(".rows_examined.tput", f.ExaminedRows);
    field(".rows_sent.tput", f.SentRows);
    field(".sql_bytes", f.RequestLen);
    field(".no_index.tput", f.NoIndexFlag);
    field(".no_good_index.tput", f.NoGoodIndexFlag);
    field(".slow.tput", f.SlowFlag);
    field(".errors.tput", f.TotalErrors);
    if (withDbType && f.TotalErrors != 0)
      Put3(".errors.", kDatabaseType, ".tput", Scaled(f.TotalErrors, s));
    for (const auto& es : f.Errors) {
      double v = Scaled(es.count, s);
      Put3(".errors.", es.code, ".tput", v);
      // The same count goes out under a second name: a code X gives ".errors.X.tput" and also
      // ".errors.redis.X.tput".
      if (withDbType) {
        buf_.resize(base_);
        buf_.append(".errors.").append(kDatabaseType).append(".").append(es.code).append(".tput");
        auto [it, inserted] = s_.Points.try_emplace(buf_);
        it->second = telemetry::Specimen{it->first, v, telemetry::kTypeCount};
      }
    }
    // Writing a family also empties it, so anything else that needs this second's numbers must
    // read them before this call.
    f.Reset();
  }

 private:
  telemetry::Sample& s_;
  uint64_t scale_;
  std::string buf_;
  size_t base_ = 0;
};

}  // namespace

uint64_t SubsampleScale(bool subsampleScaling, int captureSubsampling) {
  if (!subsampleScaling) return 1;
  // Tested before the shift, because shifting a 64-bit value by 64 or more is undefined. A setting
  // of 3 gives 8; the 0 returned here turns every scaled value into zero.
  if (captureSubsampling >= 64) return 0;
  if (captureSubsampling <= 0) return 1;
  return uint64_t{1} << captureSubsampling;
}

// Returns a view into origin's own text, so the result must not outlive the buffer that origin
// refers to.
std::string_view OriginHost(std::string_view origin) {
  // The cast matters: std::isspace is undefined for negative values, which a plain char can have
  // for bytes above 127.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(origin);
  // Strips nested layers of matching quotes, trimming again after each. The size test keeps a lone
  // quote character from being matched with itself.
  while (s.size() >= 2 && s.front() == s.back() &&
         (s.front() == '"' || s.front() == '\'' || s.front() == '`')) {
    s = trim(s.substr(1, s.size() - 2));
  }
  if (!s.empty() && s.front() == '[') {
    // Inside brackets colons belong to the address, so the closing bracket ends the host: in
    // "[fe80::1]:6379" it is at position 8 and the 7 characters before it are kept. Without a
    // closing bracket the text is cut at its first colon.
    size_t close = s.find(']');
    if (close != std::string_view::npos && close > 0) {
      s = s.substr(1, close - 1);
    } else if (size_t colon = s.find(':'); colon != std::string_view::npos) {
      s = s.substr(0, colon);
    }
  } else if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    s = s.substr(0, colon);
  }
  return s;
}

std::string ScrubOriginTag(std::string_view origin) {
  return telemetry::ScrubMetricNameComponent(std::string(OriginHost(origin)));
}

namespace {

// Raw text (a verb as given, an origin) → its family, so the hot path hashes
// the text once and scrubs it only the first time. Entries point into node
// maps whose elements stay put; the cache is cleared whenever families are
// removed.
class TextCache {
 public:
  // Whether text is cached; *f is its family (nullptr: the text has none).
  bool Find(std::string_view text, uint64_t h, FamilyStats** f) const {
    uint32_t i = index_.Find(h);
    // The hash alone does not prove a match, so the stored text is compared too. A colliding text
    // counts as not cached and takes the slow path in the caller.
    if (i == internal::IdIndex::kNone || !SameText(entries_[i].text, text)) return false;
    *f = entries_[i].fam;
    return true;
  }
  void Add(std::string_view text, uint64_t h, FamilyStats* f) {
    // Two texts with one 64-bit hash: the second just stays uncached.
    if (index_.Find(h) != internal::IdIndex::kNone) return;
    // The index gets the position the entry is about to take, so this must come before the
    // push_back.
    index_.Insert(h, static_cast<uint32_t>(entries_.size()));
    entries_.push_back({std::string(text), f});
  }
  // Both parts are emptied together, because the index holds positions in entries_.
  void Clear() {
    entries_.clear();
    index_.Reset(0);
  }

 private:
  struct Entry {
    std::string text;
    FamilyStats* fam;
  };
  std::vector<Entry> entries_;
  internal::IdIndex index_;
};

uint64_t HashText(std::string_view s) { return HashBytes(s); }

}  // namespace

struct Families::Impl {
  explicit Impl(const MetricsOptions& o) : opts(o), totals(kTotalsEpsilon) {}

  MetricsOptions opts;
  // Per-query families in creation order, found through their identifier.
  std::vector<QueryFamily> queries;
  internal::IdIndex queryIndex;
  FamilyStats totals;
  StringMap<FamilyStats> verbs;
  StringMap<FamilyStats> callers;
  TextCache verbCache;
  TextCache originCache;
  std::array<uint64_t, 13> bands{};
  uint64_t total = 0;      // t: events received
  uint64_t truncated = 0;  // d: events with a truncated digest
  // Shared by all families and empty until the first counted event, which therefore feeds the
  // quantiles.
  std::optional<steady_clock::time_point> lastQuantile;
  // Only with an observer.
  std::vector<ServerVerb> serverVerbs;
  internal::IdIndex serverVerbIndex;
  // These three lists are refilled for each Merge and kept as members to reuse their memory. Their
  // views and pointers lead into the families and must not be read later.
  std::vector<SecondCommands> secondCommands;
  std::vector<SecondFamily> secondDigests;
  std::vector<SecondFamily> secondCallers;

  // Finds or creates the entry of a pair. The reference may dangle after the next call, since a
  // new pair can make serverVerbs reallocate.
  ServerVerb& ServerVerbOf(std::string_view server, std::string_view verb) {
    // Only the server's hash is multiplied, so exchanging the two texts gives a different key, and
    // two equal texts do not cancel out to zero.
    const uint64_t h = HashText(server) * 0x9e3779b97f4a7c15ULL ^ HashText(verb);
    uint32_t i = serverVerbIndex.Find(h);
    if (i != internal::IdIndex::kNone) {
      ServerVerb& sv = serverVerbs[i];
      if (sv.server == server && sv.command == verb) return sv;
      // Two pairs with one hash: the second is found by a scan.
      for (auto& o : serverVerbs)
        if (o.server == server && o.command == verb) return o;
    } else {
      serverVerbIndex.Insert(h, static_cast<uint32_t>(serverVerbs.size()));
    }
    // After a hash collision the new pair gets no index entry, because Insert needs an absent key.
    // Later lookups of that pair reach it through the scan above.
    serverVerbs.push_back({std::string(server), std::string(verb)});
    return serverVerbs.back();
  }

  void AddExposed(const redis::QueryEvent& e, QueryFamily& q, std::string_view verb, int64_t d,
                  int band, bool counted) {
    if (q.digest.empty()) q.digest.assign(e.Digest());
    const redis::ExposedFacts* x = e.Exposed();
    const std::string_view server = x ? std::string_view(x->server) : std::string_view();
    // A digest's commands mostly go to one server: its last pair is tried first.
    ServerVerb* sv = q.serverVerb < serverVerbs.size() ? &serverVerbs[q.serverVerb] : nullptr;
    if (!sv || sv->server != server || sv->command != verb) {
      sv = &ServerVerbOf(server, verb);
      // Turns the reference into a position, which stays right when the vector grows and because
      // its entries are not removed.
      q.serverVerb = static_cast<size_t>(sv - serverVerbs.data());
    }
    if (counted) {
      ++sv->count;
      sv->duration += d;
      if (band >= 0) {
        ++sv->bands[static_cast<size_t>(band)];
        ++q.bands[static_cast<size_t>(band)];
      }
    }
    // An event without exposed facts has by now been counted under an empty server name. It has no
    // reply bytes or error class to add.
    if (!x) return;
    sv->replyBytes += x->replyBytes;
    // Class 0 is not tallied, and the upper test keeps the index inside the array.
    if (x->errorClass != 0 && x->errorClass < redis::kErrorClassCount) ++sv->errors[x->errorClass];
    // Last: finding another pair may move sv.
    if (x->lateBytes != 0) ServerVerbOf(server, x->lateVerb).replyBytes += x->lateBytes;
  }

  // Hands this second's counts to the observer and clears what only it reads.
  void MergeSecond() {
    secondCommands.clear();
    for (auto& sv : serverVerbs) {
      // Reply bytes or errors can arrive without a counted command, so a pair is left out only
      // when all three are zero.
      if (sv.count == 0 && sv.replyBytes == 0) {
        bool any = false;
        for (uint64_t c : sv.errors) any = any || c != 0;
        if (!any) continue;
      }
      secondCommands.push_back({sv.server, sv.command, sv.count, sv.duration, &sv.bands,
                                sv.replyBytes, &sv.errors});
    }
    secondDigests.clear();
    for (auto& q : queries) {
      if (q.stats.Count == 0) continue;
      secondDigests.push_back({q.id, q.digest, q.stats.Count, q.stats.Duration, &q.bands});
    }
    secondCallers.clear();
    for (auto& [name, f] : callers) {
      if (f.Count == 0) continue;
      // The label is the host before scrubbing; a caller without one goes by its scrubbed map key.
      secondCallers.push_back({0, f.label.empty() ? std::string_view(name) : f.label, f.Count,
                               f.Duration, nullptr});
    }
    opts.observer->Merge(Second{secondCommands, secondDigests, secondCallers, opts.subsampleScale});
    // Cleared only after Merge has returned, because the entries handed over point at these very
    // arrays.
    for (auto& sv : serverVerbs) {
      sv.count = 0;
      sv.duration = 0;
      sv.bands = {};
      sv.replyBytes = 0;
      sv.errors = {};
    }
    for (auto& q : queries) q.bands = {};
  }

  // Tries the cache, then the verb as given, then its scrubbed form, and creates a family only
  // when all three fail. An empty verb has no family.
  FamilyStats* Verb(std::string_view verb) {
    if (verb.empty()) return nullptr;
    const uint64_t h = HashText(verb);
    FamilyStats* f = nullptr;
    if (verbCache.Find(verb, h, &f)) return f;
    if (auto it = verbs.find(verb); it != verbs.end()) {
      f = &it->second;
    } else {
      std::string key = telemetry::ScrubMetricNameComponent(std::string(verb));
      if (auto it2 = verbs.find(key); it2 != verbs.end()) {
        f = &it2->second;
      } else if (!key.empty()) {
        f = &verbs.try_emplace(std::move(key), kQueryEpsilon).first->second;
      }
    }
    // A null result is cached as well, so a verb that scrubs to nothing is not scrubbed again for
    // every event.
    verbCache.Add(verb, h, f);
    return f;
  }

  FamilyStats* Caller(std::string_view origin) {
    const uint64_t h = HashText(origin);
    FamilyStats* f = nullptr;
    if (originCache.Find(origin, h, &f)) return f;
    std::string key = ScrubOriginTag(origin);
    if (!key.empty()) {
      auto [it, made] = callers.try_emplace(std::move(key), kQueryEpsilon);
      f = &it->second;
      if (made && opts.observer) f->label.assign(OriginHost(origin));
    }
    originCache.Add(origin, h, f);
    return f;
  }
};

Families::Families(const MetricsOptions& opts) : impl_(std::make_unique<Impl>(opts)) {}
Families::~Families() = default;

void Families::Add(const redis::QueryEvent& e, steady_clock::time_point now) {
  Impl& m = *impl_;
  if (e.IsBlacklisted()) return;
  // Cursor operations add rows, flags, errors and reply bytes, but no count, duration, lock time,
  // latency band or quantile value.
  const bool counted = !e.IsCursorOp();

  const uint64_t id = e.QueryID();
  uint32_t qi = m.queryIndex.Find(id);
  if (qi == internal::IdIndex::kNone) {
    auto action = e.Action();
    qi = static_cast<uint32_t>(m.queries.size());
    m.queries.emplace_back(id, action.empty() ? 'q' : action.front());
    m.queryIndex.Insert(id, qi);
  }
  // The pointer into queries is taken only after a possible emplace_back, which could have moved
  // the elements. Nothing further down adds a query family, so it stays valid for the rest of the
  // call.
  std::array<FamilyStats*, 4> fams{&m.totals, &m.queries[qi].stats, nullptr, nullptr};
  size_t nf = 2;
  if (!m.opts.disableCallerMetrics) {
    if (FamilyStats* c = m.Caller(e.Origin())) fams[nf++] = c;
  }
  const std::string_view verb = e.Verb();
  if (FamilyStats* v = m.Verb(verb)) fams[nf++] = v;

  const int64_t d = e.Duration().count();
  bool feedQuantiles = false;
  int band = -1;
  if (counted) {
    // One gate serves all families: an event that passes feeds each of its two to four families,
    // and one that does not feeds none.
    if (!m.lastQuantile || (now - *m.lastQuantile).count() >= kQuantileSpacingNs) {
      feedQuantiles = true;
      m.lastQuantile = now;
    }
    band = LatencyBandOf(d);
    if (band >= 0) ++m.bands[static_cast<size_t>(band)];
  }
  if (m.opts.observer) m.AddExposed(e, m.queries[qi], verb, d, band, counted);

  // Events with this tag still add counts, times and rows, but their errors, warnings and flags
  // are left out.
  const bool explain = IsSampleExplain(e);
  std::string errCode;
  // The code becomes part of a metric name, so it is scrubbed here, once, before the families
  // compare and store it.
  if (!explain && !e.Error().empty()) errCode = telemetry::ScrubMetricNameComponent(std::string(e.Error()));
  const int64_t lock = e.LockTime().count();
  // Read once: the event's accessors are virtual calls the loop cannot hoist.
  const uint64_t affected = e.AffectedRows();
  const uint64_t examined = e.ExaminedRows();
  const uint64_t sent = e.SentRows();
  const uint32_t warnings = explain ? 0 : e.Warnings();
  const bool noIndex = !explain && e.NoIndexFlag();
  const bool badIndex = !explain && e.BadIndexFlag();
  const bool slow = !explain && e.SlowQueryFlag();
  // Most events carry none of the rows, flags and lock time: those fields
  // are only touched when there is something to add.
  const bool rows = (affected | examined | sent | static_cast<uint64_t>(lock)) != 0;
  const bool flags = !explain && (warnings != 0 || noIndex || badIndex || slow);
  // Cursor operations are included; blacklisted events returned earlier and are not.
  ++m.total;
  if (e.DigestIsTruncated()) ++m.truncated;
  if (counted && !rows && !flags && errCode.empty() && !feedQuantiles) {
    // Nearly every event: a count and a duration for each family.
    for (size_t i = 0; i < nf; ++i) {
      ++fams[i]->Count;
      fams[i]->Duration += d;
    }
    return;
  }
  for (size_t i = 0; i < nf; ++i) {
    FamilyStats& f = *fams[i];
    if (counted) {
      ++f.Count;
      f.Duration += d;
    }
    if (rows) {
      // Only counted events add lock time, in step with Duration and with Emitter::Family, which
      // writes it only when Count is above zero.
      if (counted) f.LockTime += lock;
      f.AffectedRows += affected;
      f.ExaminedRows += examined;
      f.SentRows += sent;
    }
    if (flags) {
      f.Warnings += warnings;
      f.NoIndexFlag += noIndex ? 1 : 0;
      f.NoGoodIndexFlag += badIndex ? 1 : 0;
      f.SlowFlag += slow ? 1 : 0;
    }
    if (!explain) {
      if (!errCode.empty()) {
        ++f.TotalErrors;
        bool found = false;
        for (auto& es : f.Errors) {
          if (es.code == errCode) {
            ++es.count;
            found = true;
            break;
          }
        }
        if (!found) f.Errors.push_back({errCode, 1});
      }
    }
    if (feedQuantiles) f.Quantiles.Insert(static_cast<double>(d));
  }
}

std::optional<telemetry::Sample> Families::Emit(std::chrono::system_clock::time_point t) {
  Impl& m = *impl_;
  // Comes before the early return below, so the observer gets a Merge every second, even when
  // there is no query family to report.
  if (m.opts.observer) m.MergeSecond();
  if (m.queries.empty() && !m.opts.dryRun) return std::nullopt;
  telemetry::Sample s;
  s.Host = m.opts.hostID;
  s.Timestamp = telemetry::TsOf(t);
  s.Points.reserve(m.queries.size() * 4 + (m.verbs.size() + m.callers.size()) * 4 + 32);

  Emitter em(s, m.opts.subsampleScale);
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto& qf : m.queries) {
    const uint64_t id = qf.id;
    // Looks beyond Count, since a family touched only by cursor operations still has rows, flags
    // or errors to write and reset.
    if (qf.stats.Count == 0 && qf.stats.AffectedRows == 0 && qf.stats.ExaminedRows == 0 &&
        qf.stats.SentRows == 0 && qf.stats.Warnings == 0 && qf.stats.TotalErrors == 0 &&
        qf.stats.NoIndexFlag == 0 && qf.stats.NoGoodIndexFlag == 0 && qf.stats.SlowFlag == 0) {
      // Idle since the last second: nothing to write, and it is already reset.
      continue;
    }
    std::string& b = em.Buf();
    b.assign("host.queries.");
    b.push_back(qf.action);
    b.push_back('.');
    // Writes the identifier as 16 hex digits, highest first, keeping leading zeros: 0x2a with
    // action q gives "host.queries.q.000000000000002a".
    for (int sh = 60; sh >= 0; sh -= 4) b.push_back(kHex[(id >> sh) & 0xf]);
    em.MarkPrefix();
    em.Family(qf.stats, true);
  }
  if (m.totals.Count > 0) {
    em.SetPrefix("host.totals.queries");
    em.Family(m.totals, true);
  }
  for (auto& [name, f] : m.verbs) {
    em.SetPrefix("host.verbs.");
    em.Buf().append(name);
    em.MarkPrefix();
    em.Family(f, false);
  }
  for (auto& [name, f] : m.callers) {
    em.SetPrefix("host.callers.");
    em.Buf().append(name);
    em.MarkPrefix();
    em.Family(f, false);
  }
  const auto& names = BandNames();
  for (size_t i = 0; i < names.size(); ++i) {
    // Written every second, zeros included, and then restarted, so each value covers the time
    // since the last sample.
    s.Put(names[i], static_cast<double>(m.bands[i]), telemetry::kTypeCount);
    m.bands[i] = 0;
  }
  // This and the truncated count are running totals: unlike the bands they are not set back to
  // zero, and they go out with the total type.
  s.Put("agents." + m.opts.agentName + ".queries.tput", static_cast<double>(m.total),
        telemetry::kTypeTotal);
  s.Put("host.totals.queries.digest_truncated.tput", static_cast<double>(m.truncated),
        telemetry::kTypeTotal);
  return s;
}

void Families::Cleanup() {
  Impl& m = *impl_;
  // Emit resets Count, so zero means no counted event since the last emission and not a whole idle
  // minute. A family dropped just after an emission is created again by its next event.
  std::erase_if(m.queries, [](const QueryFamily& q) { return q.stats.Count == 0; });
  // Erasing shifts the remaining families to new positions, so the index is rebuilt from the
  // start.
  m.queryIndex.Reset(m.queries.size());
  for (size_t i = 0; i < m.queries.size(); ++i)
    m.queryIndex.Insert(m.queries[i].id, static_cast<uint32_t>(i));
  std::erase_if(m.verbs, [](const auto& kv) { return kv.second.Count == 0; });
  std::erase_if(m.callers, [](const auto& kv) { return kv.second.Count == 0; });
  // The caches hold pointers to families that may just have been erased; keeping them would let
  // Add write through dangling pointers.
  m.verbCache.Clear();
  m.originCache.Clear();
}

size_t Families::QueryFamilies() const { return impl_->queries.size(); }
size_t Families::VerbFamilies() const { return impl_->verbs.size(); }
size_t Families::CallerFamilies() const { return impl_->callers.size(); }
uint64_t Families::TotalEvents() const { return impl_->total; }

void SampleMetrics(redis::QueryEventChan& events, telemetry::SampleChan& samples,
                   TickChan& secondTicks, TickChan& minuteTicks, checkin::State* state,
                   const MetricsOptions& opts) {
  Families fam(opts);
  bool eventsOpen = true;
  bool minutesOpen = true;
  using Tick = std::chrono::system_clock::time_point;

  // Returns false when the task should end.
  auto onSecond = [&](Tick t) {
    auto s = fam.Emit(t);
    // No sample also means no checkpoint and no Ok, so with nothing to report the checkpoint grows
    // old and IsAlive turns false.
    if (!s) return true;
    if (!samples.Send(std::move(*s))) return false;
    SetCheckPoint();
    if (state) state->Ok();
    // The sample is sent before this test, so the zero tick that ends a dry run still delivers its
    // counts.
    return !(opts.dryRun && t == Tick{});
  };
  // The end of the events (the agent's shutdown) sends what was counted
  // since the last tick, which would otherwise be lost.
  auto finalSecond = [&] { onSecond(std::chrono::system_clock::now()); };
  auto onMinute = [&](Tick t) {
    log::Debugf("minute ticker %v", telemetry::TsOf(t));
    fam.Cleanup();
  };

  // While events are plentiful they are taken in batches without a Select;
  // ticks are checked between batches so a busy stream cannot starve them.
  constexpr size_t kBatch = 1024;
  std::vector<redis::QueryEventPtr> batch;
  batch.reserve(kBatch);
  for (;;) {
    if (eventsOpen) {
      size_t n = 0;
      while (n < kBatch) {
        batch.clear();
        auto r = events.TryRecvBatch(&batch, kBatch - n);
        if (r != redis::QueryEventChan::TryResult::kItem) {
          if (r == redis::QueryEventChan::TryResult::kClosed) {
            eventsOpen = false;
            // In dry-run the loop goes on with the events channel left out, and the ticks decide
            // when it ends.
            if (!opts.dryRun) return finalSecond();
          }
          break;
        }
        // One clock reading serves the whole batch. As the quantile gate compares these times, at
        // most one event of a batch passes it.
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < batch.size(); ++i) {
          if (i + redis::kPrefetchAhead < batch.size())
            redis::PrefetchEvent(batch[i + redis::kPrefetchAhead]);
          if (batch[i]) fam.Add(*batch[i], now);
        }
        n += batch.size();
      }
      // Lets go of the handled events before the task may block in Wait.
      batch.clear();
      // A full round suggests that more events are waiting, so the ticks are only polled and the
      // loop goes straight back. A shorter round means the queue ran dry, and the Select below may
      // block.
      if (n == kBatch) {
        std::optional<Tick> t;
        auto tr = secondTicks.TryRecv(&t);
        if (tr == TickChan::TryResult::kClosed) return;
        if (tr == TickChan::TryResult::kItem && !onSecond(*t)) return;
        if (minutesOpen) {
          t.reset();
          auto mr = minuteTicks.TryRecv(&t);
          if (mr == TickChan::TryResult::kClosed) minutesOpen = false;
          if (mr == TickChan::TryResult::kItem) onMinute(*t);
        }
        continue;
      }
    }
    std::optional<Tick> sec, min;
    std::optional<redis::QueryEventPtr> ev;
    Select sel;
    sel.Recv(secondTicks, &sec);
    // The order of registration sets the index that Wait returns: seconds are 0, minutes 1 and
    // events 2, but events move to 1 once minutes are closed. Hence the minutesOpen test beside i
    // == 1.
    if (minutesOpen) sel.Recv(minuteTicks, &min);
    if (eventsOpen) sel.Recv(events, &ev);
    int i = sel.Wait();
    if (i == 0) {
      if (!sec || !onSecond(*sec)) return;
    } else if (i == 1 && minutesOpen) {
      // An empty optional means the channel was closed. It is then left out of later rounds, while
      // events and seconds carry on.
      if (!min) {
        minutesOpen = false;
      } else {
        onMinute(*min);
      }
    } else {
      if (!ev) {
        eventsOpen = false;
        if (!opts.dryRun) return finalSecond();
      } else if (*ev) {
        fam.Add(**ev, std::chrono::steady_clock::now());
      }
    }
  }
}

void CheckPoint::Set(steady_clock::time_point t) {
  std::lock_guard<std::mutex> l(mu_);
  at_ = t;
}

bool CheckPoint::IsAlive(steady_clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  if (!at_) return false;
  double since = std::chrono::duration<double>(now - *at_).count();
  // The limit is exclusive: 14.9 s after the last Set is alive, exactly 15 s is not.
  return 15 > since;
}

namespace {
// A function-local static is created on first use, and C++ makes that initialisation thread-safe,
// so the writing and the reading thread may arrive in any order.
CheckPoint& DatabaseCheckPoint() {
  static CheckPoint cp;
  return cp;
}
}  // namespace

void SetCheckPoint() { DatabaseCheckPoint().Set(steady_clock::now()); }
bool IsAlive() { return DatabaseCheckPoint().IsAlive(steady_clock::now()); }

}  // namespace twa::dbagent
