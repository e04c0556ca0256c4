/*
 * Gathers records of commands, replies, errors and losses into running aggregates and turns them
 * into a ranked Report. Add and AddReply find their row through Impl::digest, so a command and its
 * reply meet under the same digest id. One mutex guards all of Impl; its member functions take no
 * lock and rely on the caller holding it. Intervals can be asked for while records still arrive,
 * and Build works on copies wherever it sorts, so the aggregates stay as they were.
 */
#include "report/collect.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

namespace twa::report {
namespace {

// is_transparent here and in std::equal_to<> lets a map be searched by string_view without
// building a string first.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

template <class V>
V& Slot(StringMap<V>& m, std::string_view k) {
  // A string is made only for a new key, whose value starts out value-initialised (zero for
  // counts). The reference stays valid as the map grows, since unordered_map keeps its elements in
  // place when it rehashes.
  auto it = m.find(k);
  if (it == m.end()) it = m.emplace(std::string(k), V{}).first;
  return it->second;
}

// Sums of times saturate: a crafted capture's times (years apart, each
// near the type's limit) must not wrap into negative totals and means.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// calls counts every command, ns only those with a known time, so calls can exceed ns.size().
// Means and percentiles are taken over ns.
struct Times {
  uint64_t calls = 0;
  int64_t totalNs = 0;
  int64_t maxNs = 0;
  std::vector<int64_t> ns;  // every known time

  void Add(const std::optional<Duration>& t) {
    ++calls;
    if (!t) return;
    const int64_t v = t->count();
    totalNs = SatAdd(totalNs, v);
    // The first time replaces the initial 0 instead of being compared with it, so that 0 can't win
    // over times below zero.
    maxNs = ns.empty() ? v : std::max(maxNs, v);
    ns.push_back(v);
  }
};

// Error classes are few: a short list beats a map.
struct ErrorAgg {
  // Holds views, not copies: the class text passed to Add must outlive the aggregate.
  std::vector<std::pair<std::string_view, uint64_t>> byClass;  // redis::ErrorClassName's own strings
  uint64_t total = 0;

  void Add(std::string_view cls, uint64_t n = 1) {
    total += n;
    for (auto& [c, k] : byClass) {
      if (c == cls) {
        k += n;
        return;
      }
    }
    byClass.emplace_back(cls, n);
  }
  void Add(const ErrorAgg& o) {
    for (const auto& [c, k] : o.byClass) Add(c, k);
  }
  // Most frequent first, equal counts by name, so the order doesn't depend on which class came
  // first.
  ErrorCounts Ranked() const {
    ErrorCounts out;
    for (const auto& [c, k] : byClass) out.emplace_back(std::string(c), k);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    return out;
  }
};

// Sample texts kept per digest.
constexpr size_t kExamples = 2;

// Filled from two sides: Add brings times, blocking and examples, AddReply brings reply sizes and
// errors. An aggregate can thus have replies and no calls.
struct DigestAgg {
  std::string verb;
  std::string digest;
  Times times;
  uint64_t replies = 0, replyBytes = 0, replyMax = 0;
  bool blocking = false;
  ErrorAgg errors;
  std::vector<std::string> examples;
};

struct ClientAgg {
  uint64_t calls = 0;
  int64_t totalNs = 0;
};

struct KeyAgg {
  uint64_t calls = 0;
  int64_t totalNs = 0;
  std::vector<std::pair<const std::string*, uint64_t>> verbs;  // interned verb, uses
};

// The host part of "address:port" or "[v6]:port".
std::string_view HostOf(std::string_view endpoint) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return endpoint;
  std::string_view h = endpoint.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Reorders ns through Percentile, so callers pass a copy or a vector whose order no longer
// matters. Without known times the mean and percentiles stay at their defaults.
TimeStats Stats(uint64_t calls, int64_t totalNs, int64_t maxNs, std::vector<int64_t>& ns) {
  TimeStats s;
  s.calls = calls;
  s.timed = ns.size();
  s.totalNs = totalNs;
  s.maxNs = maxNs;
  if (!ns.empty()) {
    s.meanNs = totalNs / static_cast<int64_t>(ns.size());
    s.p99Ns = Percentile(ns, 0.99);
    s.p50Ns = Percentile(ns, 0.50);
  }
  return s;
}

}  // namespace

int64_t Percentile(std::vector<int64_t>& values, double q) {
  if (values.empty()) return 0;
  const auto n = static_cast<double>(values.size());
  // Nearest rank, counted from 1: the median of 5 values is ceil(2.5), the 3rd smallest, and p99
  // of 10 values is ceil(9.9), the largest. The small subtraction keeps a product that rounding
  // left just above a whole number from moving up a rank.
  auto rank = static_cast<size_t>(std::ceil(q * n - 1e-9));
  rank = std::clamp<size_t>(rank, 1, values.size());
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  // Puts only the wanted element in its sorted place, which is cheaper than a full sort but
  // shuffles the caller's vector.
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

struct Bucket {
  uint64_t calls = 0;
  uint64_t errors = 0;
  uint64_t lost = 0;
  int64_t maxNs = 0;
  std::vector<int64_t> ns;
};

struct Collector::Impl {
  Options opts;
  mutable std::mutex mu;
  std::map<int64_t, Bucket> timeline;  // by interval index since the epoch

  // The bucket a time falls in, made on first use; null when no timeline is wanted or the time is
  // unset, so callers must check.
  Bucket* bucket(pcap::PacketTime at) {
    if (opts.interval.count() <= 0 || at == pcap::PacketTime{}) return nullptr;
    const int64_t ns = at.time_since_epoch().count();
    const int64_t step = opts.interval.count();
    // Rounds down for times before the epoch too, where plain division would round toward zero:
    // with a step of 10, -1 gives (-1 - 10 + 1) / 10 = -1, not 0.
    return &timeline[ns >= 0 ? ns / step : (ns - step + 1) / step];
  }

  // One row per index from first to last, both included. An interval without a bucket still gets a
  // row, with only its start set, so quiet stretches show in the timeline.
  std::vector<IntervalRow> rows(int64_t first, int64_t last) const {
    std::vector<IntervalRow> out;
    const int64_t step = opts.interval.count();
    auto it = timeline.lower_bound(first);
    for (int64_t i = first; i <= last; ++i) {
      IntervalRow row;
      row.start = pcap::PacketTime(std::chrono::nanoseconds(i * step));
      if (it != timeline.end() && it->first == i) {
        const Bucket& b = it->second;
        row.calls = b.calls;
        row.errors = b.errors;
        row.lost = b.lost;
        row.timed = b.ns.size();
        row.maxNs = b.maxNs;
        // A copy, because Percentile reorders its input and the bucket is const here.
        std::vector<int64_t> ns = b.ns;
        row.p50Ns = Percentile(ns, 0.50);
        row.p99Ns = Percentile(ns, 0.99);
        ++it;
      }
      out.push_back(row);
    }
    return out;
  }
  std::unordered_map<uint64_t, DigestAgg> digests;
  StringMap<DigestAgg> otherDigests;  // by verb, past maxDigests
  uint64_t digestsUntracked = 0;

  // The digest's aggregate, or its verb's gathering one once the table is full.
  DigestAgg& digest(uint64_t id, std::string_view verb, std::string_view text) {
    auto it = digests.find(id);
    if (it == digests.end()) {
      // Only new ids are turned away; digests already in the table keep collecting. The overflow
      // shares one aggregate per verb, so its commands still count in the totals.
      if (digests.size() >= opts.maxDigests) {
        ++digestsUntracked;
        DigestAgg& o = Slot(otherDigests, verb);
        if (o.verb.empty()) {
          o.verb = verb;
          o.digest = std::string(verb) + " (other digests)";
        }
        return o;
      }
      it = digests.emplace(id, DigestAgg{}).first;
      it->second.verb = verb;
      it->second.digest = text;
    }
    return it->second;
  }
  void noteSlow(const CommandRecord& c, int64_t ns) {
    // The heap functions put the greatest element in front; with the comparison turned round, that
    // is the smallest time, the one to give up next.
    auto faster = [](const SlowCommand& a, const SlowCommand& b) { return a.ns > b.ns; };
    if (slowest.size() == kSlowest) {
      // When the heap is full, a time equal to the smallest kept one doesn't replace it, so the
      // earlier command stays.
      if (ns <= slowest.front().ns) return;
      std::pop_heap(slowest.begin(), slowest.end(), faster);
      slowest.pop_back();
    }
    slowest.push_back(SlowCommand{ns, c.at, std::string(c.client), std::string(c.verb),
                                  std::string(c.digest),
                                  opts.keepKeys ? std::string(c.text) : std::string(),
                                  opts.keepKeys && c.textCut});
    std::push_heap(slowest.begin(), slowest.end(), faster);
  }
  StringMap<ClientAgg> endpoints;
  StringMap<KeyAgg> keys;
  StringMap<uint64_t> verbsSeen;  // interned verb names
  StringMap<uint64_t> unknown;
  uint64_t keysUntracked = 0;
  ErrorAgg unknownErrors;  // replies to commands outside the digest table
  uint64_t unmeasured = 0;
  uint64_t losses = 0;
  std::vector<LargeReply> largest;  // a min-heap on bytes, at most kLargest
  static constexpr size_t kLargest = 100;
  std::vector<SlowCommand> slowest;  // a min-heap on time, at most kSlowest
  static constexpr size_t kSlowest = 100;
};

Collector::Collector(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = opts; }
Collector::~Collector() = default;

void Collector::Add(const CommandRecord& c) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> l(m.mu);
  DigestAgg& d = m.digest(c.id, c.verb, c.digest);
  d.times.Add(c.time);
  // One blocking command marks the digest for good, and Build then lists the whole row under
  // blocking.
  d.blocking = d.blocking || c.blocking;
  // Different texts only, up to kExamples, and none when keys are hidden, since the text would
  // show them.
  if (m.opts.keepKeys && d.examples.size() < kExamples && !c.text.empty() &&
      std::find(d.examples.begin(), d.examples.end(), c.text) == d.examples.end()) {
    d.examples.emplace_back(std::string(c.text) + (c.textCut ? "…" : ""));
  }
  // A blocking command's wait is no time the server spent: it stays out of
  // every time total.
  const int64_t ns = c.time && !c.blocking ? c.time->count() : 0;
  // The blocking command's wait did go into its own digest's times above, which is where the
  // blocking list gets it from; it is kept out of the slowest commands, the timeline and the
  // client and key totals.
  if (c.time && !c.blocking) m.noteSlow(c, ns);
  if (Bucket* b = m.bucket(c.at)) {
    ++b->calls;
    if (c.time && !c.blocking) {
      b->maxNs = std::max(b->maxNs, ns);
      b->ns.push_back(ns);
    }
  }
  ClientAgg& cl = Slot(m.endpoints, c.client);
  ++cl.calls;
  cl.totalNs = SatAdd(cl.totalNs, ns);
  if (m.opts.keepKeys && !c.keys.empty()) {
    auto vit = m.verbsSeen.find(c.verb);
    if (vit == m.verbsSeen.end()) vit = m.verbsSeen.emplace(std::string(c.verb), 0).first;
    // Map elements don't move and verbsSeen never drops one, so this address stands for the verb:
    // keys store the pointer and compare it instead of the text.
    const std::string* verb = &vit->first;
    for (auto k : c.keys) {
      auto it = m.keys.find(k);
      if (it == m.keys.end()) {
        // A full table turns away new keys only. Each use of such a key adds one, so the count is
        // of uses, not of distinct keys.
        if (m.keys.size() >= m.opts.maxKeys) {
          ++m.keysUntracked;
          continue;
        }
        it = m.keys.emplace(std::string(k), KeyAgg{}).first;
      }
      KeyAgg& ka = it->second;
      ++ka.calls;
      ka.totalNs = SatAdd(ka.totalNs, ns);
      auto v = std::find_if(ka.verbs.begin(), ka.verbs.end(),
                            [&](const auto& p) { return p.first == verb; });
      if (v == ka.verbs.end()) {
        ka.verbs.emplace_back(verb, 1);
      } else {
        ++v->second;
      }
    }
  }
  commands_.fetch_add(1, std::memory_order_relaxed);
}

// Finds its row by the same digest id as Add, but doesn't touch calls or times.
void Collector::AddReply(const ReplyRecord& r) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> l(m.mu);
  DigestAgg& d = m.digest(r.id, r.verb, r.digest);
  ++d.replies;
  if (!r.error.empty()) {
    d.errors.Add(r.error);
    if (Bucket* b = m.bucket(r.at)) ++b->errors;
  }
  d.replyBytes += r.bytes;
  d.replyMax = std::max(d.replyMax, r.bytes);
  auto smaller = [](const LargeReply& a, const LargeReply& b) { return a.bytes > b.bytes; };
  if (m.largest.size() == Impl::kLargest) {
    // Returns early once the reply is too small for a full heap, so anything that must happen for
    // every reply belongs above this line.
    if (r.bytes <= m.largest.front().bytes) return;
    std::pop_heap(m.largest.begin(), m.largest.end(), smaller);
    m.largest.pop_back();
  }
  m.largest.push_back(LargeReply{
      r.bytes, std::string(r.client), std::string(r.verb), std::string(r.digest),
      m.opts.keepKeys ? std::string(r.command) : std::string(), m.opts.keepKeys && r.commandCut});
  std::push_heap(m.largest.begin(), m.largest.end(), smaller);
}

void Collector::AddUnknown(std::string_view name) {
  std::lock_guard<std::mutex> l(impl_->mu);
  ++Slot(impl_->unknown, name);
}

void Collector::AddError(std::string_view cls) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->unknownErrors.Add(cls);
}

void Collector::AddUnmeasuredReply() {
  std::lock_guard<std::mutex> l(impl_->mu);
  ++impl_->unmeasured;
}

void Collector::AddLoss(pcap::PacketTime at) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Counted twice: under the lock for Build, and in the atomic losses_, which can be read without
  // it.
  ++impl_->losses;
  losses_.fetch_add(1, std::memory_order_relaxed);
  if (Bucket* b = impl_->bucket(at)) ++b->lost;
}

std::vector<IntervalRow> Collector::Intervals(pcap::PacketTime from, pcap::PacketTime to) const {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> l(m.mu);
  const int64_t step = m.opts.interval.count();
  if (step <= 0 || to <= from) return {};
  const int64_t f = from.time_since_epoch().count(), t = to.time_since_epoch().count();
  if (f < 0) return {};
  // Whole intervals only: the first starting at or after from, the last ending by to.
  const int64_t first = (f + step - 1) / step;
  const int64_t last = t / step - 1;
  if (last < first) return {};
  return m.rows(first, last);
}

bool Collector::KeepsKeys() const { return impl_->opts.keepKeys; }

Report Collector::Build(size_t top) const {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> l(m.mu);
  Report r;
  r.keysHidden = !m.opts.keepKeys;
  r.interval = m.opts.interval;
  // Runs from the first bucket to the last, with rows for the gaps between them.
  if (!m.timeline.empty()) {
    r.timeline = m.rows(m.timeline.begin()->first, m.timeline.rbegin()->first);
  }

  // Digests, and the verbs and totals made of them.
  struct VerbAgg {
    Times times;
    ErrorAgg errors;
  };
  std::map<std::string, VerbAgg> verbs;
  Times all;
  ErrorAgg errors;
  std::vector<std::pair<uint64_t, DigestAgg*>> aggs;
  for (auto& [id, d] : m.digests) aggs.emplace_back(id, &d);
  // The gathered rows have no digest of their own and get id 0.
  for (auto& [verb, d] : m.otherDigests) aggs.emplace_back(0, &d);
  for (auto& [id, dp] : aggs) {
    DigestAgg& d = *dp;
    if (d.times.calls == 0) continue;  // replies without their command
    DigestRow row;
    row.id = id;
    row.verb = d.verb;
    row.digest = d.digest;
    // Copied because Stats reorders it, while the original order is still needed by the
    // collector's own state.
    std::vector<int64_t> ns = d.times.ns;
    row.time = Stats(d.times.calls, d.times.totalNs, d.times.maxNs, ns);
    row.replies = d.replies;
    row.replyBytes = d.replyBytes;
    row.replyMax = d.replyMax;
    row.errors = d.errors.total;
    row.errorsByClass = d.errors.Ranked();
    row.examples = d.examples;
    VerbAgg& va = verbs[d.verb];
    va.errors.Add(d.errors);
    errors.Add(d.errors);
    // Blocking commands count here but bring no times. For the others the count is taken back
    // below, since the loop that merges their times adds it again.
    all.calls += d.times.calls;
    if (d.blocking) {
      // The verb's row counts the call, but its total, mean and percentiles leave the wait out.
      va.times.calls += d.times.calls;
      r.blocking.push_back(std::move(row));
      continue;
    }
    r.digests.push_back(std::move(row));
    all.calls -= d.times.calls;
    for (Times* t : {&va.times, &all}) {
      t->calls += d.times.calls;
      t->totalNs = SatAdd(t->totalNs, d.times.totalNs);
      if (!d.times.ns.empty()) {
        // As in Times::Add, the first known maximum replaces the initial 0.
        t->maxNs = t->ns.empty() ? d.times.maxNs : std::max(t->maxNs, d.times.maxNs);
        t->ns.insert(t->ns.end(), d.times.ns.begin(), d.times.ns.end());
      }
    }
  }
  for (auto& [verb, v] : verbs) {
    Times& t = v.times;
    r.verbs.push_back(VerbRow{verb, Stats(t.calls, t.totalNs, t.maxNs, t.ns), v.errors.total,
                              v.errors.Ranked()});
  }
  // These errors have no digest, so they appear in the overall counts but in no verb or digest
  // row.
  errors.Add(m.unknownErrors);
  r.errors = errors.total;
  r.errorsByClass = errors.Ranked();
  for (int64_t ns : all.ns) {
    // A time below every band comes back negative and is counted in the first one.
    int b = dbagent::LatencyBandOf(ns);
    ++r.histogram[static_cast<size_t>(b < 0 ? 0 : b)];
  }
  r.all = Stats(all.calls, all.totalNs, all.maxNs, all.ns);
  r.commands = all.calls;
  // Summed over the full lists, so it has to come before rankDigests cuts them to top.
  uint64_t untimed = 0;
  for (const auto* list : {&r.digests, &r.blocking}) {
    for (const auto& d : *list) untimed += d.time.calls - d.time.timed;
  }
  r.unaccounted.untimed = untimed;

  // Copied before the cut as well: a digest with huge replies may be far down by time and would
  // otherwise be missing here.
  r.digestsByReply = r.digests;
  r.digestsByReply.insert(r.digestsByReply.end(), r.blocking.begin(), r.blocking.end());
  std::erase_if(r.digestsByReply, [](const DigestRow& d) { return d.replies == 0; });
  // Sorts by key, greatest first, with ties going to the lower id, then keeps the first top rows;
  // a top of 0 keeps them all.
  auto rankDigests = [top](std::vector<DigestRow>& v, auto key) {
    std::sort(v.begin(), v.end(), [&](const DigestRow& a, const DigestRow& b) {
      auto ka = key(a), kb = key(b);
      if (ka != kb) return ka > kb;
      return a.id < b.id;
    });
    if (top > 0 && v.size() > top) v.resize(top);
  };
  for (const auto* list : {&r.digests, &r.blocking}) {
    for (const auto& d : *list) {
      if (d.errors) r.digestsByErrors.push_back(d);
    }
  }
  rankDigests(r.digestsByErrors,
              [](const DigestRow& d) { return std::pair(d.errors, d.time.calls); });
  rankDigests(r.digests,
              [](const DigestRow& d) { return std::pair(d.time.totalNs, d.time.calls); });
  rankDigests(r.blocking,
              [](const DigestRow& d) { return std::pair(d.time.totalNs, d.time.calls); });
  rankDigests(r.digestsByReply,
              [](const DigestRow& d) { return std::pair(d.replyBytes, d.replyMax); });
  // Verbs are ranked by time, then calls, then name, but not cut to top.
  std::sort(r.verbs.begin(), r.verbs.end(), [](const VerbRow& a, const VerbRow& b) {
    if (a.time.totalNs != b.time.totalNs) return a.time.totalNs > b.time.totalNs;
    if (a.time.calls != b.time.calls) return a.time.calls > b.time.calls;
    return a.verb < b.verb;
  });

  // Clients: endpoints folded into their hosts.
  StringMap<ClientRow> hosts;
  for (const auto& [ep, c] : m.endpoints) {
    ClientRow& h = Slot(hosts, HostOf(ep));
    ++h.connections;
    h.calls += c.calls;
    h.totalNs = SatAdd(h.totalNs, c.totalNs);
  }
  // Collectors fed without decoders know only the connections with commands.
  r.connections =
      std::max<uint64_t>(connections_.load(std::memory_order_relaxed), m.endpoints.size());
  for (auto& [addr, h] : hosts) {
    h.address = addr;
    r.clients.push_back(std::move(h));
  }
  std::sort(r.clients.begin(), r.clients.end(), [](const ClientRow& a, const ClientRow& b) {
    if (a.totalNs != b.totalNs) return a.totalNs > b.totalNs;
    if (a.calls != b.calls) return a.calls > b.calls;
    return a.address < b.address;
  });
  if (top > 0 && r.clients.size() > top) r.clients.resize(top);

  // Keys: the top by calls and the top by time, each key with its verbs.
  auto keyRow = [](const std::string& k, const KeyAgg& a) {
    KeyRow row{k, {}, a.calls, a.totalNs};
    auto verbs = a.verbs;
    // Most used verb first; the stable sort leaves verbs with equal counts in the order they were
    // first seen with the key.
    std::stable_sort(verbs.begin(), verbs.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    for (const auto& [v, n] : verbs) row.verbs.push_back(*v);
    return row;
  };
  auto topKeys = [&](auto key) {
    std::vector<
        std::pair<std::pair<uint64_t, int64_t>, const std::pair<const std::string, KeyAgg>*>>
        ranked;
    ranked.reserve(m.keys.size());
    // Ranks pointers instead of copying keys. They stay valid because the lock is held and the
    // table doesn't change during Build.
    for (const auto& e : m.keys) ranked.emplace_back(key(e.second), &e);
    auto cmp = [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second->first < b.second->first;
    };
    size_t n = top > 0 ? std::min(top, ranked.size()) : ranked.size();
    // Orders only the n rows that are reported, and their texts are copied only afterwards. Equal
    // values fall back to the key's name, so the result doesn't depend on the hash order.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                      cmp);
    std::vector<KeyRow> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(keyRow(ranked[i].second->first, ranked[i].second->second));
    return out;
  };
  r.keysByCalls =
      topKeys([](const KeyAgg& a) { return std::pair<uint64_t, int64_t>(a.calls, a.totalNs); });
  // The same two numbers with their places swapped: time ranks first and calls break ties.
  r.keysByTime = topKeys([](const KeyAgg& a) {
    return std::pair<uint64_t, int64_t>(static_cast<uint64_t>(a.totalNs),
                                        static_cast<int64_t>(a.calls));
  });

  // The heap keeps the right commands but not in order, so the copy is sorted: slowest first, then
  // the earlier one.
  r.slowest = m.slowest;
  std::sort(r.slowest.begin(), r.slowest.end(),
            [](const SlowCommand& a, const SlowCommand& b) {
              if (a.ns != b.ns) return a.ns > b.ns;
              if (a.at != b.at) return a.at < b.at;
              return a.command < b.command;
            });
  if (top > 0 && r.slowest.size() > top) r.slowest.resize(top);

  r.largestReplies = m.largest;
  std::sort(r.largestReplies.begin(), r.largestReplies.end(),
            [](const LargeReply& a, const LargeReply& b) { return a.bytes > b.bytes; });
  if (top > 0 && r.largestReplies.size() > top) r.largestReplies.resize(top);

  for (const auto& [name, n] : m.unknown) {
    // The total and the list by name come from the same counts, and the list is not cut to top, so
    // they add up.
    r.unaccounted.unknownCommands += n;
    r.unaccounted.unknownByName.emplace_back(name, n);
  }
  std::sort(r.unaccounted.unknownByName.begin(), r.unaccounted.unknownByName.end(),
            [](const auto& a, const auto& b) {
              if (a.second != b.second) return a.second > b.second;
              return a.first < b.first;
            });
  r.unaccounted.keysUntracked = m.keysUntracked;
  r.unaccounted.digestsUntracked = m.digestsUntracked;
  r.unaccounted.unmeasuredReplies = m.unmeasured;
  r.unaccounted.resyncs = m.losses;
  return r;
}

}  // namespace twa::report
