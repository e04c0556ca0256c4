/*
 * Keeps running totals per command, digest and client, fed one batch of counts at a time, and
 * turns them into Prometheus or OpenMetrics text. Merge adds a scaled batch to the maps in State
 * and, at each half window, has Roll age the digest and client entries. Render has Select copy the
 * top entries under the same lock and fold the counts of the rest into the "other" totals, then
 * releases the lock and formats the copies through a Writer. Rendering therefore changes the
 * shared state too: what one scrape folds into "other" is no longer in its entry at the next.
 */
#include "expose/exposition.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>

#include "expose/internal/process.h"

namespace twa::expose {

namespace {

using dbagent::BandCounts;

// Upper bounds of the latency bands in seconds, as the le label writes them.
constexpr std::array<std::string_view, dbagent::kLatencyBandCount> kLe = {
    "0.0001", "0.0005", "0.001", "0.005", "0.01", "0.02", "0.04",
    "0.08",   "0.16",   "0.32",  "0.64",  "1",    "+Inf",
};

struct Cum {
  uint64_t count = 0;
  uint64_t ns = 0;
  // Each band holds its own count, not a running sum; Histogram does the summing.
  BandCounts bands{};
  bool hasBands = false;

  // Adds one batch, with counts and time multiplied by scale. A d of zero or less adds no time,
  // but its commands still count. A null b leaves the bands alone, so those commands raise count
  // without being in a band.
  void Add(uint64_t c, int64_t d, const BandCounts* b, uint64_t scale) {
    count += c * scale;
    if (d > 0) ns += static_cast<uint64_t>(d) * scale;
    if (b) {
      hasBands = true;
      for (size_t i = 0; i < bands.size(); ++i) bands[i] += (*b)[i] * scale;
    }
  }
  void Add(const Cum& o) {
    count += o.count;
    ns += o.ns;
    hasBands = hasBands || o.hasBands;
    for (size_t i = 0; i < bands.size(); ++i) bands[i] += o.bands[i];
  }
};

// Totals of one (server, command) pair. Unlike digests and clients these are neither ranked nor
// folded, so the map keeps an entry for each pair it has seen.
struct CommandCum {
  Cum t;
  uint64_t replyBytes = 0;
  std::array<uint64_t, redis::kErrorClassCount> errors{};
};

// A digest or a client: what it counted while shown, and the time it spent
// in this half of the window and the last one (its rank).
struct Ranked {
  std::string label;
  // Counts since Select last folded this entry; being left out of the top sets them back to zero.
  Cum cum;
  // Merge adds to curNs; Roll moves it to prevNs. Folding the counts leaves both alone, so a
  // hidden entry keeps its rank and can rise into the top later.
  uint64_t curNs = 0;
  uint64_t prevNs = 0;
  // Covers between half a window and a whole one: with 300 seconds, just the last 150 right after
  // a Roll and nearly 300 just before the next.
  uint64_t Rank() const { return curNs + prevNs; }
};

// A copy that Render can format after the lock is released, when Merge may already be changing or
// erasing the entry it came from. The id is empty for clients.
struct Shown {
  std::string id;
  std::string label;
  Cum cum;
};

// Ends a half window: the current time becomes the previous one, and entries with no time in
// either half are folded into other and erased. With halves of 150 merges, a digest last timed at
// merge 10 has its time moved to prevNs at 150, dropped at 300, and is erased at 450. Only time
// keeps an entry, so one whose durations were all zero goes at the next Roll. The caller holds the
// lock.
template <class Key>
void Roll(std::unordered_map<Key, Ranked>& m, Cum& other) {
  for (auto it = m.begin(); it != m.end();) {
    Ranked& r = it->second;
    if (r.curNs == 0 && r.prevNs == 0) {
      // Idle for a whole window: its counts live on under "other".
      other.Add(r.cum);
      // erase returns the next entry, so the loop must not advance again.
      it = m.erase(it);
      continue;
    }
    r.prevNs = r.curNs;
    r.curNs = 0;
    ++it;
  }
}

// The top n by rank as shown series; the counts of the rest move to other,
// so every series only grows.
template <class Key, class IdOf>
std::vector<Shown> Select(std::unordered_map<Key, Ranked>& m, size_t n, Cum& other, IdOf idOf) {
  // Pointers into the map stay good because nothing is inserted or erased before this returns; the
  // caller's lock keeps Merge out.
  std::vector<std::pair<const Key*, Ranked*>> all;
  all.reserve(m.size());
  for (auto& [k, r] : m) all.emplace_back(&k, &r);
  // Longest time first. Equal times are ordered by key, so a tie at the cut is settled the same
  // way whatever order the hash map yields.
  auto byRank = [](const auto& a, const auto& b) {
    if (a.second->Rank() != b.second->Rank()) return a.second->Rank() > b.second->Rank();
    return *a.first < *b.first;
  };
  // A partial sort is enough to split off the top n. With n = 2 and ranks 5, 9 and 7, the entries
  // with 9 and 7 stay and the counts of the one with 5 move to other. An n of 0 moves them all.
  if (all.size() > n) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), byRank);
    for (size_t i = n; i < all.size(); ++i) {
      other.Add(all[i].second->cum);
      const bool bands = all[i].second->cum.hasBands;
      // Cleared because the counts are now in other; kept here, they would be added again at the
      // next scrape.
      all[i].second->cum = Cum{};
      all[i].second->cum.hasBands = bands;
    }
    all.resize(n);
  }
  std::sort(all.begin(), all.end(), byRank);
  std::vector<Shown> out;
  out.reserve(all.size());
  for (auto& [k, r] : all) out.push_back({idOf(*k), r->label, r->cum});
  return out;
}

// Fixed width, filled from the last digit backwards, so small ids keep their leading zeros: 0x2a
// gives 000000000000002a.
std::string Hex16(uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) s[static_cast<size_t>(i)] = kHex[id & 0xf];
  return s;
}

// Writes families in either format.
class Writer {
 public:
  Writer(Format f, std::string_view prefix) : f_(f), prefix_(prefix) { out.reserve(1 << 16); }

  enum class Type { kCounter, kGauge, kHistogram };

  // A family of the agent (prefixed) or a standard one (process_*).
  void Family(std::string_view name, Type t, std::string_view help, bool own = true) {
    // Sets the name that the Sample calls after it use, so Family has to come before the samples
    // of each family.
    name_.clear();
    if (own) name_.append(prefix_).append("_");
    name_.append(name);
    std::string_view family = name_;
    // OpenMetrics names a counter family without _total while its samples keep the suffix. For
    // x_total the HELP and TYPE lines say x, and name_ still holds x_total for Sample.
    if (f_ == Format::kOpenMetrics && t == Type::kCounter && family.ends_with("_total"))
      family.remove_suffix(6);
    out.append("# HELP ").append(family).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(family).append(" ");
    out.append(t == Type::kCounter ? "counter" : t == Type::kGauge ? "gauge" : "histogram");
    out.append("\n");
  }

  // A sample of the current family: suffix after its name, labels already
  // written as name="value" pairs.
  void Sample(std::string_view suffix, std::string_view labels, std::string_view value) {
    out.append(name_).append(suffix);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
  }
  void Sample(std::string_view labels, uint64_t v) { Sample("", labels, Num(v)); }
  // Has its own name because an int passed to Sample would be ambiguous between uint64_t and
  // double overloads.
  void SampleF(std::string_view labels, double v) { Sample("", labels, Num(v)); }

  void Histogram(std::string_view labels, const Cum& c) {
    // Commands of 1 µs or less are in no band but below the first bound.
    uint64_t inBands = 0;
    // Turns separate bands into the cumulative buckets the format needs. With a count of 10, 3 in
    // the first band and 4 in the third, 3 commands are in no band: the buckets read 6, 6, 10 and
    // stay at 10 up to +Inf.
    for (uint64_t b : c.bands) inBands += b;
    uint64_t cum = c.count > inBands ? c.count - inBands : 0;
    std::string l;
    for (size_t i = 0; i < kLe.size(); ++i) {
      cum += c.bands[i];
      l.assign(labels);
      if (!l.empty()) l.append(",");
      l.append("le=\"").append(kLe[i]).append("\"");
      Sample("_bucket", l, Num(i + 1 == kLe.size() ? std::max(cum, c.count) : cum));
    }
    Sample("_sum", labels, Num(static_cast<double>(c.ns) / 1e9));
    // The same value as the +Inf bucket, since the format requires the two to agree. If the bands
    // add up to more than count, both use the bands' sum.
    Sample("_count", labels, Num(std::max(cum, c.count)));
  }

  void End() {
    // OpenMetrics requires this as the last line, so nothing may be written after End.
    if (f_ == Format::kOpenMetrics) out.append("# EOF\n");
  }

  static std::string Num(uint64_t v) {
    // The largest uint64_t has 20 digits, so the conversion cannot run out of room.
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
  }
  static std::string Num(double v) {
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // with a point in any locale. That takes at most 24 characters.
    char b[32];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
  }

  std::string out;

 private:
  Format f_;
  // A view: the prefix must outlive the writer. Render passes the one in State's options.
  std::string_view prefix_;
  std::string name_;
};

// The comma depends on out being non-empty, so callers clear the string before the first label of
// a series. Only the value is escaped; name is written as given.
void AppendLabel(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back(',');
  out.append(name).append("=\"");
  AppendLabelValue(out, value);
  out.push_back('"');
}

// The length of the valid UTF-8 sequence at s[i], 0 if invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  // Requires i < s.size(). The bytes are read as unsigned because plain char may be signed, and
  // bytes from 0x80 up would then compare as negative.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so two-byte sequences begin at 0xc2
  // and need no minimum check below.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the string
  // is invalid and not read past.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Rejects overlong forms, values above 0x10ffff and surrogates. The bytes e2 82 ac give 0x20ac
  // and pass; ed a0 80 give 0xd800 and fail.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

}  // namespace

void AppendLabelValue(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      size_t n = Utf8Len(v, i);
      // Skips just one byte, so decoding resumes at the next one and a valid character after a bad
      // byte survives. A value ending in the cut-off sequence e2 82 yields two replacement
      // characters.
      if (n == 0) {
        out.append("\xef\xbf\xbd");
        ++i;
        continue;
      }
      out.append(v.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
}

std::string_view ContentType(Format f) {
  return f == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                   : "text/plain; version=0.0.4; charset=utf-8";
}

Format FormatFor(std::string_view accept) {
  // A substring match: the type selects OpenMetrics wherever it stands in the header and whatever
  // its weight. Anything else, an empty header included, gets the text format.
  return accept.find("application/openmetrics-text") != std::string_view::npos
             ? Format::kOpenMetrics
             : Format::kText;
}

// Orders (server, command) keys, found by views without building strings.
struct KeyLess {
  using is_transparent = void;
  // Strings and views go through the same string_view comparison, so a lookup by views follows the
  // order the map was built in. Server comes first, which keeps the commands of one server
  // together in the output.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const std::string_view a1 = a.first, b1 = b.first;
    if (a1 != b1) return a1 < b1;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};

struct Registry::State {
  explicit State(ExposeOptions o) : opts(std::move(o)) {}

  // Set by the constructor and not changed afterwards, which is why Render may read it without the
  // lock.
  ExposeOptions opts;
  mutable std::mutex mu;  // guards everything below
  std::map<std::pair<std::string, std::string>, CommandCum, KeyLess> commands;
  std::unordered_map<uint64_t, Ranked> digests;
  Cum otherDigests;
  std::unordered_map<std::string, Ranked> clients;
  Cum otherClients;
  uint64_t seconds = 0;  // merges so far: the window's clock
  CaptureSource capture;
};

Registry::Registry(ExposeOptions opts) : st_(std::make_unique<State>(std::move(opts))) {
  st_->otherDigests.hasBands = true;
}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
Registry::~Registry() = default;

void Registry::SetCaptureSource(CaptureSource src) {
  std::lock_guard l(st_->mu);
  // Render copies the source under the lock and calls it after releasing it. A scrape already
  // under way may thus still call the old source after this returns, so what that source refers to
  // must stay alive until then. An empty function drops the capture families from the output.
  st_->capture = std::move(src);
}

size_t Registry::DigestEntries() const {
  std::lock_guard l(st_->mu);
  return st_->digests.size();
}

void Registry::Merge(const dbagent::Second& s) {
  State& st = *st_;
  std::lock_guard l(st.mu);
  const uint64_t k = s.scale;
  for (const auto& c : s.commands) {
    auto it = st.commands.find(std::pair(c.server, c.command));
    // Strings are built only for a pair not seen before; later batches find it through the views.
    if (it == st.commands.end())
      it = st.commands.try_emplace(std::pair(std::string(c.server), std::string(c.command))).first;
    CommandCum& cc = it->second;
    cc.t.Add(c.count, c.durationNs, c.bands, k);
    cc.replyBytes += c.replyBytes * k;
    // A null errors pointer means there is nothing to add.
    if (c.errors)
      for (size_t i = 0; i < cc.errors.size(); ++i) cc.errors[i] += (*c.errors)[i] * k;
  }
  for (const auto& d : s.digests) {
    auto [it, made] = st.digests.try_emplace(d.id);
    Ranked& r = it->second;
    // The label is copied when the entry is made, and later batches do not change it. A digest
    // erased by Roll gets a new entry and label when it returns.
    if (made) r.label.assign(d.label);
    r.cum.Add(d.count, d.durationNs, d.bands, k);
    // Clamped before the cast: a duration of -1 would otherwise wrap to a huge time and put the
    // digest at the top.
    r.curNs += static_cast<uint64_t>(std::max<int64_t>(d.durationNs, 0)) * k;
  }
  if (st.opts.clients) {
    for (const auto& c : s.callers) {
      auto it = st.clients.find(std::string(c.label));
      if (it == st.clients.end()) it = st.clients.try_emplace(std::string(c.label)).first;
      Ranked& r = it->second;
      if (r.label.empty()) r.label.assign(c.label);
      r.cum.Add(c.count, c.durationNs, nullptr, k);
      r.curNs += static_cast<uint64_t>(std::max<int64_t>(c.durationNs, 0)) * k;
    }
  }
  // A window of 300 gives halves of 150 merges. The minimum of 1 keeps windows of 0 or 1 from
  // causing a division by zero below.
  const uint64_t half = std::max<uint64_t>(st.opts.windowSeconds / 2, 1);
  // Runs after the batch is added, so its time belongs to the half that ends here and entries just
  // made with some time are not taken for idle. The clock counts merges, not wall time.
  if (++st.seconds % half == 0) {
    Roll(st.digests, st.otherDigests);
    Roll(st.clients, st.otherClients);
  }
}

std::string Registry::Render(Format f) {
  State& st = *st_;
  // The snapshot: everything to show, taken under the lock.
  std::vector<std::pair<std::pair<std::string, std::string>, CommandCum>> commands;
  std::vector<Shown> digests, clients;
  Cum otherDigests, otherClients;
  bool anyDigest, anyClient;
  CaptureSource capture;
  {
    std::lock_guard l(st.mu);
    commands.assign(st.commands.begin(), st.commands.end());
    // Select may add to the "other" totals, so they are copied only after both calls. Doing it the
    // other way round would lose the counts just folded from this scrape.
    digests = Select(st.digests, st.opts.maxDigests, st.otherDigests,
                     [](uint64_t id) { return Hex16(id); });
    clients = Select(st.clients, st.opts.maxClients, st.otherClients,
                     [](const std::string&) { return std::string(); });
    otherDigests = st.otherDigests;
    otherClients = st.otherClients;
    // The "other" series is written as soon as one digest is held, at 0 if nothing was folded yet,
    // and stays after Roll has erased them all.
    anyDigest = !st.digests.empty() || st.otherDigests.count > 0;
    anyClient = st.opts.clients && (!st.clients.empty() || st.otherClients.count > 0);
    capture = st.capture;
  }
  CaptureStats cs;
  const bool haveCapture = static_cast<bool>(capture);
  // Scrapes can overlap, so the source must cope with being called from several threads at once.
  if (haveCapture) capture(cs);

  using T = Writer::Type;
  Writer w(f, st.opts.prefix);
  std::string l;
  // Fills the shared l and returns a copy of it. Callers that need one more label ignore the copy
  // and append to l.
  auto cmdLabels = [&](const std::pair<std::string, std::string>& key) {
    l.clear();
    AppendLabel(l, "server", key.first);
    AppendLabel(l, "command", key.second);
    return l;
  };

  // The format wants all samples of a family together under its header, hence one pass over the
  // commands per family rather than one per command.
  w.Family("commands_total", T::kCounter,
           "Redis commands answered, per server endpoint and command.");
  for (const auto& [key, c] : commands) w.Sample(cmdLabels(key), c.t.count);
  w.Family("command_duration_seconds", T::kHistogram,
           "Response time of Redis commands (request to first reply packet), per server "
           "endpoint and command.");
  for (const auto& [key, c] : commands) w.Histogram(cmdLabels(key), c.t);
  w.Family("command_reply_bytes_total", T::kCounter,
           "Bytes of the replies to Redis commands, per server endpoint and command.");
  for (const auto& [key, c] : commands) w.Sample(cmdLabels(key), c.replyBytes);
  w.Family("command_errors_total", T::kCounter,
           "Error replies to Redis commands by class (the error's first word), per server "
           "endpoint and command.");
  for (const auto& [key, c] : commands) {
    // Class 0 gets no series, and the others appear with their first error, which keeps the output
    // free of rows of zeros.
    for (size_t i = 1; i < c.errors.size(); ++i) {
      if (c.errors[i] == 0) continue;
      cmdLabels(key);
      AppendLabel(l, "class", redis::ErrorClassName(static_cast<uint8_t>(i)));
      w.Sample(l, c.errors[i]);
    }
  }

  auto digestLabels = [&](std::string_view id, std::string_view digest) {
    l.clear();
    AppendLabel(l, "id", id);
    AppendLabel(l, "digest", digest);
    return l;
  };
  w.Family("digest_calls_total", T::kCounter,
           "Commands per digest; digests beyond the top ones by time are summed under "
           "the id other.");
  for (const auto& d : digests) w.Sample(digestLabels(d.id, d.label), d.cum.count);
  // Real ids are 16 hex digits, so the id "other" cannot clash with one.
  if (anyDigest) w.Sample(digestLabels("other", "other"), otherDigests.count);
  w.Family("digest_duration_seconds", T::kHistogram, "Response time of commands per digest.");
  for (const auto& d : digests) w.Histogram(digestLabels(d.id, d.label), d.cum);
  if (anyDigest) w.Histogram(digestLabels("other", "other"), otherDigests);

  // With clients off the families are left out altogether, headers included.
  if (st.opts.clients) {
    auto clientLabels = [&](std::string_view c) {
      l.clear();
      AppendLabel(l, "client", c);
      return l;
    };
    w.Family("client_commands_total", T::kCounter,
             "Commands per client host; hosts beyond the top ones by time are summed under "
             "the client other.");
    for (const auto& c : clients) w.Sample(clientLabels(c.label), c.cum.count);
    if (anyClient) w.Sample(clientLabels("other"), otherClients.count);
    w.Family("client_duration_seconds_total", T::kCounter,
             "Summed response time of commands per client host.");
    for (const auto& c : clients)
      w.SampleF(clientLabels(c.label), static_cast<double>(c.cum.ns) / 1e9);
    if (anyClient) w.SampleF(clientLabels("other"), static_cast<double>(otherClients.ns) / 1e9);
  }

  if (haveCapture) {
    auto devLabels = [&](const std::string& d) {
      l.clear();
      AppendLabel(l, "device", d);
      return l;
    };
    // One row per family; the member pointer picks the field to read from each device.
    struct DevCounter {
      const char* name;
      const char* help;
      uint64_t DeviceStats::*field;
      T type;
    };
    static constexpr DevCounter kDev[] = {
        {"packets_received_total", "Packets the capture device received.", &DeviceStats::received,
         T::kCounter},
        {"packets_captured_total", "Packets the capture handed to the agent.",
         &DeviceStats::captured, T::kCounter},
        {"packets_dropped_total", "Packets dropped by the kernel (capture buffer full).",
         &DeviceStats::dropped, T::kCounter},
        {"packets_ifdropped_total", "Packets dropped by the network interface.",
         &DeviceStats::ifDropped, T::kCounter},
        {"connections_tracked", "Client connections tracked now.", &DeviceStats::tracked,
         T::kGauge},
        {"worker_start_failures_total",
         "Connections whose worker thread could not be started (they stay on the capture "
         "thread).",
         &DeviceStats::workerStartFailures, T::kCounter},
    };
    for (const auto& dc : kDev) {
      w.Family(dc.name, dc.type, dc.help);
      for (const auto& d : cs.devices) w.Sample(devLabels(d.device), d.*(dc.field));
    }
    w.Family("packet_decode_errors_total", T::kCounter, "Packets that did not decode, by reason.");
    for (const auto& d : cs.devices) {
      for (const auto& [reason, n] : d.decodeErrors) {
        devLabels(d.device);
        AppendLabel(l, "reason", reason);
        w.Sample(l, n);
      }
    }
    auto how = [&](std::string_view h) {
      l.clear();
      AppendLabel(l, "how", h);
      return l;
    };
    // The indexes below are event numbers and must match the numbering used by whoever fills the
    // array.
    const auto& ev = cs.connectionEvents;
    w.Family("connections_opened_total", T::kCounter,
             "Client connections the agent began to track, by how it saw them begin.");
    w.Sample(how("syn"), ev[1]);
    w.Sample(how("nosyn"), ev[2]);
    w.Family("connections_closed_total", T::kCounter,
             "Client connections the agent stopped tracking, by why.");
    w.Sample(how("fin"), ev[4]);
    w.Sample(how("rst"), ev[5]);
    w.Sample(how("lru"), ev[6]);
    w.Family("connections_encrypted_total", T::kCounter,
             "Connections given up as encrypted (not RESP).");
    w.Sample("", ev[9]);
    // Process-wide totals, one series each.
    struct Total {
      const char* name;
      const char* help;
      uint64_t CaptureStats::*field;
    };
    static constexpr Total kTotals[] = {
        {"stream_holes_total", "Sequence ranges of client or server streams the capture never had.",
         &CaptureStats::holes},
        {"stream_hole_bytes_total", "Bytes lost to holes in the streams.",
         &CaptureStats::holeBytes},
        {"stream_discarded_bytes_total", "Buffered stream bytes given up unparsed.",
         &CaptureStats::discardedBytes},
        {"commands_untimed_total",
         "Commands counted with the unknown response time (no reply time seen, or a blocking "
         "wait).",
         &CaptureStats::commandsUntimed},
        {"commands_unanswered_total", "Commands whose connection ended before their reply.",
         &CaptureStats::commandsUnanswered},
        {"values_streamed_total", "Bulk values streamed past by the decoder, never held whole.",
         &CaptureStats::valuesStreamed},
        {"membudget_giveups_total", "Connections that gave up what they kept to the memory budget.",
         &CaptureStats::budgetGiveUps},
        {"membudget_given_up_bytes_total", "Bytes given up to the memory budget.",
         &CaptureStats::budgetBytesGivenUp},
        {"membudget_commands_given_up_total",
         "Commands waiting for replies given up to the memory budget (never counted).",
         &CaptureStats::commandsGivenUp},
        {"workers_refused_total", "Connections the worker bound kept on their capture thread.",
         &CaptureStats::workersRefused},
    };
    for (const auto& t : kTotals) {
      w.Family(t.name, T::kCounter, t.help);
      w.Sample("", cs.*(t.field));
    }
  }

  // If the process figures cannot be read, the families are left out rather than reported as zero.
  if (auto ps = internal::ReadProcessStats(); ps.ok) {
    // The process_* names are shared by Prometheus clients, so they go without the agent's prefix
    // (own is false).
    w.Family("process_cpu_seconds_total", T::kCounter, "Total user and system CPU time spent in seconds.", false);
    w.SampleF("", ps.cpuSeconds);
    w.Family("process_resident_memory_bytes", T::kGauge, "Resident memory size in bytes.", false);
    w.Sample("", ps.residentBytes);
    w.Family("process_virtual_memory_bytes", T::kGauge, "Virtual memory size in bytes.", false);
    w.Sample("", ps.virtualBytes);
    w.Family("process_start_time_seconds", T::kGauge,
             "Start time of the process since unix epoch in seconds.", false);
    w.SampleF("", ps.startTimeSeconds);
    w.Family("process_open_fds", T::kGauge, "Number of open file descriptors.", false);
    w.Sample("", ps.openFds);
    w.Family("process_max_fds", T::kGauge, "Maximum number of open file descriptors.", false);
    w.Sample("", ps.maxFds);
  }
  w.End();
  // A member of a local object is not moved implicitly; without std::move the whole text would be
  // copied.
  return std::move(w.out);
}

}  // namespace twa::expose
