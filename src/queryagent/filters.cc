/*
 * Decides which query events are sampled: each filter takes the bits set so far and returns them
 * with its own added or removed. Order matters, because ProbabilityFilter reads UNIMPORTANT,
 * LimitFilter acts on SAMPLE and IMPORTANT together, and DropUnsampledFilter drops whatever lacks
 * SAMPLE when it runs. What filters remember between events is mostly the last second or minute a
 * query was seen, kept in sketches where different queries can collide. The functions at the end
 * check patterns and limits before building a filter.
 */
#include "queryagent/filters.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <random>

#include "log/log.h"
#include "redis/digest.h"

namespace twa::queryagent {

namespace {

constexpr uint8_t kSampleImportant = Result::SAMPLE | Result::IMPORTANT;
// Result::Audit needs IMPORTANT beside AUDIT, so the two are set together.
constexpr uint8_t kAudited = Result::SAMPLE | Result::IMPORTANT | Result::AUDIT;

// The identifier the decoder gives commands it cannot parse.
const uint64_t kMalformedQueryID = redis::QueryIdOf("malformed query");

bool Matches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(text, re);
}

}  // namespace

Result EligibleFilter::Check(WallTime, const Event& e, Result r) {
  auto action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r.With(Result::DROP);
  for (const auto& t : e.Tags()) {
    if (t.Name == "twopts" && t.Value == "sampleexplain") return r.With(Result::DROP);
  }
  // Not dropped, but ProbabilityFilter holds such a query back for a full interval unless a filter
  // marks it IMPORTANT.
  if (e.TextIsEmpty()) return r.With(Result::UNIMPORTANT);
  return r;
}

Result LongRunningFilter::Check(WallTime, const Event& e, Result r) {
  auto d = e.Duration();
  double secs = std::chrono::duration<double>(d).count();
  // The comparison is strict: with a threshold of 0.5, a query of exactly 500 ms is not
  // long-running.
  if (secs > threshold_) return r.With(kSampleImportant);
  // The decoder reports implausible response times as exactly 1 µs.
  if (d.count() == 0 || d.count() == 1000) return r.With(Result::UNIMPORTANT);
  return r;
}

ProbabilityFilter::ProbabilityFilter(double sampleIntervalSeconds, sketch::lastseen32::Sketch sk,
                                     std::function<double()> uniform)
    : sampleInterval_(sampleIntervalSeconds), sketch_(std::move(sk)), uniform_(std::move(uniform)) {
  if (!uniform_) {
    uniform_ = [g = std::mt19937_64(std::random_device{}()),
                d = std::uniform_real_distribution<double>(0, 1)]() mutable { return d(g); };
  }
}

// The chance of a sample grows with the time since the query was last stored: with an interval of
// 60 and 15 seconds elapsed it is one in four, and from 60 seconds on it is certain, within the
// cap per second. A query is judged once a second at most, however often it runs.
Result ProbabilityFilter::Check(WallTime now, const Event& e, Result r) {
  uint64_t id = e.QueryID();
  uint32_t t = UnixSecond32(now);
  // Spares the sketch lookup for a query already stored this second. Identifiers that share a slot
  // displace each other, which only costs a lookup.
  Stored& memo = stored_[id % kStoredSlots];
  if (memo.run == run_ && memo.id == id && storedSecond_ == t) return r;
  uint32_t c = sketch_.Lookup(id);
  if (c == t) {
    if (storedSecond_ == t) memo = {id, run_};
    return r;
  }
  auto elapsed = static_cast<double>(static_cast<uint32_t>(t - c));
  // Returns without storing, so the elapsed time keeps growing until the full interval has passed.
  if (r.Unimportant() && elapsed < sampleInterval_) return r;
  if (elapsed / sampleInterval_ >= 1 - uniform_()) {
    // All queries share five samples a second. A sixth gets no SAMPLE but is still stored below,
    // so its elapsed time starts again.
    if (rateLimitTime_ != t) {
      rateLimitTime_ = t;
      rateLimitRemaining_ = 5;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.With(Result::SAMPLE);
    }
  }
  sketch_.Store(id, t);
  // A store of another second may overwrite cells of queries stored before.
  if (t != storedSecond_) {
    storedSecond_ = t;
    ++run_;
  }
  memo = {id, run_};
  return r;
}

// Errors and warnings are tested first, so a malformed query without text is still sampled if it
// carries one.
Result ErrorFilter::Check(WallTime, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(kSampleImportant);
  if (e.QueryID() == kMalformedQueryID) {
    if (e.TextIsEmpty()) return r.With(Result::DROP);
    return r.With(kSampleImportant);
  }
  return r;
}

LimitFilter::LimitFilter(uint32_t max, sketch::lastseen32::Sketch sampled)
    : sampled_(std::move(sampled)), remaining_(max), auditedRemaining_(max), max_(max) {}

// Keeps two budgets of max_ per minute, one for audited results and one for the other important
// ones, so neither can use up the other's. Results without both SAMPLE and IMPORTANT pass
// uncounted. max_ must be above 0, or the decrement after a refill would wrap; limit::New sees to
// that.
Result LimitFilter::Check(WallTime now, const Event& e, Result r) {
  if ((r.Bits() & kSampleImportant) != kSampleImportant) return r;
  bool audited = r.Audit();
  uint32_t& counter = audited ? auditedRemaining_ : remaining_;
  uint32_t m = UnixMinute32(now);
  if (m != last_) {
    last_ = m;
    remaining_ = max_;
    auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return r.Without(Result::SAMPLE).With(Result::RATELIMITED);
  }
  if (!audited) {
    // One sample per query and minute, and a repeat costs no budget. With max_ 2, the sequence A,
    // A, B, C keeps A and B; the second A is stopped here and C by the empty counter.
    if (sampled_.Lookup(e.QueryID()) == last_) {
      return r.Without(Result::SAMPLE).With(Result::RATELIMITED);
    }
    sampled_.Store(e.QueryID(), last_);
  }
  --counter;
  return r;
}

AuditFilter::AuditFilter(std::unique_ptr<re2::RE2> pattern, sketch::lastseen32::Sketch sampled)
    : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}

AuditFilter::~AuditFilter() = default;

Result AuditFilter::Check(WallTime now, const Event& e, Result r) {
  uint64_t id = e.QueryID();
  // Once an identifier has matched, its later events count as matching without a look at their
  // text.
  if (!audited_.contains(id)) {
    if (!Matches(*pattern_, e.Text())) return r;
    audited_.insert(id);
  }
  uint32_t t = UnixSecond32(now);
  // The first event of a second gets all of kAudited. Later ones are marked but get no SAMPLE
  // here, though one set by an earlier filter stays.
  if (sampled_.Lookup(id) >= t) {
    return r.With(Result::IMPORTANT | Result::AUDIT | Result::RATELIMITED);
  }
  sampled_.Store(id, t);
  return r.With(kAudited);
}

Result AuditFirst::Check(WallTime now, const Event& e, Result r) {
  // Key: MD5 of the big-endian query identifier followed by the user.
  std::string key(8, '\0');
  uint64_t id = e.QueryID();
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(id >> (56 - 8 * i));
  key += e.User();
  // h: the key's MD5, first 8 bytes big-endian (the query-identifier rule).
  uint64_t h = redis::QueryIdOf(key);
  uint32_t t = UnixSecond32(now);
  // The smallest old cell is what a lookup gives (0 as soon as one is 0).
  uint32_t d = sketch_.Lookup(h);
  // Stored on each check, after the lookup, so the hour restarts at every sighting: a query seen
  // every 50 minutes is audited only the first time. A gap of 3599 seconds is too short, 3600 is
  // enough.
  sketch_.Store(h, t);
  if (static_cast<uint32_t>(t - d) < 3600) return r;
  return r.With(kAudited);
}

Result DebugQueriesFilter::Check(WallTime, const Event& e, Result r) {
  if (ids_.contains(e.QueryID())) return r.With(kSampleImportant);
  return r;
}

// Reads each piece as decimal first, then as hexadecimal of exactly 16 digits. "12" gives 12 and
// "00000000000000ff" gives 255, but "ff" is only logged, and "0000000000000012" is taken as
// decimal 12.
std::unordered_set<uint64_t> ParseDebugQueries(std::string_view value) {
  std::unordered_set<uint64_t> ids;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(' ', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(pos, end - pos);
    pos = end + 1;
    // Trim what a split at blanks leaves: tabs and line ends.
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
      piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
      piece.remove_suffix(1);
    if (piece.empty()) continue;
    uint64_t id = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id, 10);
    // from_chars stops without an error at the first character it cannot use, so "12ab" is told
    // from a number only by where p ends.
    if (ec == std::errc() && p == piece.data() + piece.size() && id != 0) {
      ids.insert(id);
      continue;
    }
    id = 0;
    auto [hp, hec] = std::from_chars(piece.data(), piece.data() + piece.size(), id, 16);
    Error err;
    if (hec != std::errc() || hp != piece.data() + piece.size()) {
      err = Errorf("strconv.ParseUint: parsing %q: invalid syntax", piece);
      if (hec == std::errc::result_out_of_range)
        err = Errorf("strconv.ParseUint: parsing %q: value out of range", piece);
    } else if (piece.size() == 16 && id != 0) {
      ids.insert(id);
      continue;
    }
    // Hexadecimal but 0 or not 16 digits: there is no parse error to show.
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", value, piece, err);
  }
  return ids;
}

Result DropUnsampledFilter::Check(WallTime, const Event&, Result r) {
  // Also drops what LimitFilter stripped of SAMPLE earlier in the chain.
  if (!r.Sample()) return r.With(Result::DROP);
  return r;
}

Result DropTarnwellQueriesFilter::Check(WallTime, const Event& e, Result r) {
  if (e.Text().find("sampleexplain") != std::string_view::npos) return r.With(Result::DROP);
  return r;
}

PatternFilter::PatternFilter(std::unique_ptr<re2::RE2> whitelist,
                             std::unique_ptr<re2::RE2> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

PatternFilter::~PatternFilter() = default;

// The blacklist wins: a text that matches both patterns is dropped. Without a whitelist, whatever
// the blacklist does not match is kept.
Result PatternFilter::Check(WallTime, const Event& e, Result r) {
  auto text = e.Text();
  bool keep;
  if (blacklist_ && Matches(*blacklist_, text)) {
    keep = false;
  } else {
    keep = !whitelist_ || Matches(*whitelist_, text);
  }
  return keep ? r : r.With(Result::DROP);
}

namespace {

std::expected<std::unique_ptr<re2::RE2>, std::string> Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  // The caller gets the error text back, so RE2 need not log it too.
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

}  // namespace

namespace limit {

std::unique_ptr<Filter> New(int64_t max) {
  if (max <= 0) return std::make_unique<DummyFilter>();
  // The sketch only remembers which queries were sampled this minute; past
  // the largest table it can hold it just collides more.
  uint32_t size = static_cast<uint32_t>(std::min<int64_t>(max, sketch::kMaxSketchSize));
  // Capped before the cast: 5000000000 becomes 4294967295, where a plain cast would leave
  // 705032704.
  auto m = static_cast<uint32_t>(std::min<int64_t>(max, UINT32_MAX));
  // size never exceeds the largest sketch: value() cannot throw.
  return std::make_unique<LimitFilter>(m, sketch::lastseen32::NewSketch(size).value());
}

}  // namespace limit

namespace audit {

std::expected<std::unique_ptr<AuditFilter>, Error> New(std::string_view pattern) {
  auto re = Compile(pattern);
  // AuditFilter::Check uses its pattern without testing it, so a bad one has to stop here.
  if (!re) return std::unexpected(Error("Invalid audit pattern: " + re.error()));
  return std::make_unique<AuditFilter>(std::move(*re), sketch::lastseen32::NewSketch(128).value());
}

}  // namespace audit

namespace pattern {

std::expected<std::unique_ptr<PatternFilter>, Error> New(std::string_view whitelist,
                                                         std::string_view blacklist) {
  std::unique_ptr<re2::RE2> w, b;
  // An empty pattern leaves its pointer null, which Check reads as no rule.
  if (!whitelist.empty()) {
    auto re = Compile(whitelist);
    if (!re) return std::unexpected(Error("Invalid whitelist pattern: " + re.error()));
    w = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = Compile(blacklist);
    if (!re) return std::unexpected(Error("Invalid blacklist pattern: " + re.error()));
    b = std::move(*re);
  }
  return std::make_unique<PatternFilter>(std::move(w), std::move(b));
}

}  // namespace pattern

}  // namespace twa::queryagent
