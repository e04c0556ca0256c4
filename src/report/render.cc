/*
 * Turns a finished Report into aligned plain text or a single JSON document. Both renderers only
 * read the report: rows keep the order they arrive in, except for the JSON key list, which merges
 * two rankings and sorts them again. On the text side a cell goes through Printable before it is
 * cut, wrapped or padded, because escaping can make it longer; the Table class then settles column
 * widths from all rows at once. The interval rows are the exception, with widths fixed in advance
 * so they can be printed one at a time. No state is kept between calls.
 */
#include "report/render.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace twa::report {
namespace {

// Display columns of text that is ASCII apart from our own glyphs (µ, bars,
// the ellipsis): one column per code point.
size_t Width(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points. "≤ 5ms" is 7 bytes but 5 columns, which is why padding by size() or by printf widths
  // would misalign the tables.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Pad(std::string_view s, size_t w, bool left) {
  // Text already wider than w comes back whole: padding never cuts, so a caller with a hard limit
  // has to call Cut first.
  size_t have = Width(s);
  std::string fill(w > have ? w - have : 0, ' ');
  return left ? std::string(s) + fill : fill + std::string(s);
}

// The first `cols` columns of s (whole code points).
std::string_view Prefix(std::string_view s, size_t cols) {
  size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Only a byte that starts a code point can end the loop, so the continuation bytes of the last
    // accepted character are always taken along and the view never splits one.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == cols) break;
      ++n;
    }
  }
  return s.substr(0, i);
}

// The first line of s folded at `cols` columns: up to its last blank that
// fits, or hard at the width when there is none.
std::string_view Fold(std::string_view s, size_t cols) {
  // At least one column is asked for, so a non-empty s always yields a non-empty piece. The
  // wrapping loop in Table::line relies on that to come to an end.
  std::string_view p = Prefix(s, std::max<size_t>(cols, 1));
  if (p.size() == s.size()) return p;
  // The text breaks exactly at the width here, so the whole prefix is used and no word is split.
  if (s[p.size()] == ' ') return p;
  // With "GET user name" at 10 columns the prefix is "GET user n"; its last blank is at 8, so the
  // piece is "GET user" and the blank stays at the front of the remainder. A blank at position 0
  // does not count, since it would give an empty piece.
  size_t blank = p.rfind(' ');
  return blank == std::string_view::npos || blank == 0 ? p : p.substr(0, blank);
}

std::string Cut(std::string_view s, size_t cols) {
  // The ellipsis takes one of the columns: "abcdef" cut to 4 becomes "abc…". The result is
  // therefore never wider than cols.
  if (Width(s) <= cols) return std::string(s);
  if (cols == 0) return {};
  return std::string(Prefix(s, cols - 1)) + "…";
}

std::string Share(double part, double whole) {
  // Without a total there is no meaningful percentage, and the test also keeps the division from
  // being by zero. 1 of 8 gives "12.5%".
  if (whole <= 0) return "-";
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f%%", 100.0 * part / whole);
  return buf;
}

// A table of right-aligned numbers and one left-aligned text column, which
// takes the rest of the width and wraps onto continuation lines.
class Table {
 public:
  // text: index of the wrapping text column, or -1.
  Table(std::vector<std::string> heads, int text, std::vector<bool> left = {})
      : heads_(std::move(heads)), text_(text), left_(std::move(left)) {
    // Callers may give alignments for the leading columns only; the others become right-aligned.
    // Without the resize, line() would read past the end of left_.
    left_.resize(heads_.size(), false);
    if (text_ >= 0) left_[static_cast<size_t>(text_)] = true;
  }
  // A row needs at least as many cells as there are heads, because Render indexes every row by
  // head column without checking.
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool Empty() const { return rows_.empty(); }

  // Works in two passes: first the natural width of each column over the head and all rows, then
  // the lines themselves. That is why rows are stored as strings and nothing can be printed before
  // the last one is in.
  std::string Render(size_t width) const {
    std::vector<size_t> w(heads_.size());
    for (size_t c = 0; c < heads_.size(); ++c) {
      w[c] = Width(heads_[c]);
      for (const auto& r : rows_) w[c] = std::max(w[c], Width(r[c]));
    }
    // Columns start after two blanks; the text column gets what is left.
    size_t fixed = 0;
    // Each column costs its width plus the two blanks in front of it. The text column is left out
    // here, and its own two blanks are taken off below.
    for (size_t c = 0; c < w.size(); ++c) {
      if (static_cast<int>(c) != text_) fixed += w[c] + 2;
    }
    if (text_ >= 0) {
      // The comparison comes before the subtraction because size_t would wrap around to a huge
      // value on a narrow display.
      size_t room = width > fixed + 2 ? width - fixed - 2 : 0;
      // The text column gets its natural width or the room left, whichever is smaller, but not
      // less than 20 columns unless its content is shorter. With width 80, fixed 50 and text 60
      // wide it gets 28; with width 60 the room is 8, so it gets 20 and the lines run past the
      // width.
      w[static_cast<size_t>(text_)] =
          std::max<size_t>(std::min(w[static_cast<size_t>(text_)], room),
                           std::min<size_t>(20, w[static_cast<size_t>(text_)]));
    }
    std::string out = line(heads_, w, true);
    for (const auto& r : rows_) out += line(r, w, false);
    return out;
  }

 private:
  std::string line(const std::vector<std::string>& cells, const std::vector<size_t>& w,
                   bool head) const {
    std::string out;
    // Pieces are collected rather than written at once, since the columns to the right of the text
    // still have to go on the first line.
    std::vector<std::string> rest;  // continuation pieces of the text column
    size_t textAt = 0;
    for (size_t c = 0; c < cells.size(); ++c) {
      out += "  ";
      if (static_cast<int>(c) == text_) {
        // Measured in columns, not bytes, because earlier cells may hold a "µ"; continuation lines
        // are indented by this amount to start right under the text.
        textAt = Width(out);
        std::string_view s = cells[c];
        // The head is never folded. For a cell, everything Fold did not take is the tail, worked
        // off piece by piece below.
        std::string_view first = head ? s : Fold(s, w[c]);
        for (std::string_view tail = s.substr(first.size()); !tail.empty();) {
          // Drops the blank at which the previous piece was broken, so that a continuation line
          // does not start one column too far right. Only one is dropped; further blanks belong to
          // the text.
          if (tail.front() == ' ') tail.remove_prefix(1);
          std::string_view piece = Fold(tail, w[c]);
          rest.emplace_back(piece);
          tail.remove_prefix(piece.size());
        }
        // Trailing blanks of a last column are noise.
        out += c + 1 == cells.size() ? std::string(first) : Pad(first, w[c], true);
      } else {
        // A left-aligned last cell goes out unpadded to avoid trailing blanks; a right-aligned one
        // still needs its padding in front.
        out += c + 1 == cells.size() && left_[c] ? cells[c] : Pad(cells[c], w[c], left_[c]);
      }
    }
    out += '\n';
    // Continuation lines hold nothing but the text column, so columns to its right stay blank
    // there.
    for (const auto& piece : rest) out += std::string(textAt, ' ') + piece + '\n';
    return out;
  }

  std::vector<std::string> heads_;
  int text_;
  std::vector<bool> left_;
  std::vector<std::vector<std::string>> rows_;
};

std::string UtcTime(pcap::PacketTime t) {
  // The fraction of a second is dropped, which is enough for the header's span line. gmtime_r
  // fills a local tm instead of the static buffer gmtime shares between callers.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Time of day to the millisecond, UTC.
std::string UtcClock(pcap::PacketTime t) {
  // floor rounds towards the earlier second even for times before 1970, so t - secs below is never
  // negative and the milliseconds stay within 0 to 999.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  // Milliseconds are truncated, not rounded: 999.9 ms prints as .999, and no carry into the
  // seconds is needed.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ms));
  return buf;
}

// RFC 3339, UTC, to the microsecond.
std::string IsoTime(pcap::PacketTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime has no conversion for fractions, so the microseconds are formatted apart and appended
  // with the Z. %06d keeps leading zeros: 1500 µs gives ".001500Z".
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  char frac[16];
  snprintf(frac, sizeof frac, ".%06dZ", static_cast<int>(us));
  return std::string(buf) + frac;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// A band's bound in its own round unit: 100µs, 5ms, 1s.
std::string Bound(int64_t ns) {
  // Tries the largest unit first and takes the first that divides evenly, so nothing is lost at
  // the ms and s steps: 1,000,000 ns is "1ms", while 1,500,000 ns is "1500µs".
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  return std::to_string(ns / 1000) + "µs";
}

std::string BandLabel(size_t i) {
  const auto& bands = dbagent::LatencyBands();
  // The last band is open-ended, so it is named after the upper bound of the band before it. This
  // needs at least two bands.
  if (i + 1 == bands.size()) return "> " + Bound(bands[i - 1].upperNs);
  return "≤ " + Bound(bands[i].upperNs);
}

std::string Bar(uint64_t n, uint64_t max, size_t cols) {
  static const char* kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  // Covers the division below as well as the empty bar; max is the largest count of the histogram
  // and sets the full length.
  if (max == 0 || n == 0) return {};
  // Works in eighths of a column, rounded to nearest. With max 100 and 10 columns, n = 50 gives
  // 4050 / 100 = 40 eighths, or five full blocks; n = max gives exactly cols * 8, so a bar never
  // outgrows its space.
  uint64_t eighths = (n * cols * 8 + max / 2) / max;
  if (eighths == 0) eighths = 1;  // a band with commands never looks empty
  std::string out;
  for (uint64_t i = 0; i < eighths / 8; ++i) out += "█";
  out += kEighths[eighths % 8];
  return out;
}

void Section(std::string& out, std::string_view title) {
  out += '\n';
  out += title;
  out += '\n';
}

void Numbers(const TimeStats& t, std::vector<std::string>* cells) {
  // Without a timed command the figures would print as zero durations, which reads as very fast,
  // so a dash stands in.
  auto d = [&](int64_t ns) { return t.timed ? FormatDuration(ns) : "-"; };
  // The order has to match the "mean", "p50", "p99", "max" heads of the tables that append these
  // four cells.
  cells->push_back(d(t.meanNs));
  cells->push_back(d(t.p50Ns));
  cells->push_back(d(t.p99Ns));
  cells->push_back(d(t.maxNs));
}

// JSON texts must be UTF-8: keep valid sequences, escape stray bytes.
std::string Utf8(std::string_view s) {
  // nlohmann's dump() throws by default on a string that is not valid UTF-8, so one binary key or
  // argument could cost the whole document. Each stray byte becomes four ASCII characters such as
  // \xff.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length. A continuation byte, or one from 0xF8 up, starts no sequence
    // and gets 0, which sends it to the escape branch.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // A sequence cut off by the end of the string is refused before its bytes are read.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      uint32_t cp = c & (0x7F >> len);
      // The mask above strips the length bits from the lead byte; each further byte adds six bits.
      // For C3 A9 that is 0x03, then 0x03 << 6 | 0x29 = 0xE9.
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Indexed by sequence length: the smallest value that needs that many bytes. C0 80 decodes
      // to 0, below 0x80, and is refused as overlong.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is escaped before trying again, so a valid character right after a broken
      // lead byte is still kept.
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    }
  }
  return out;
}

// The fraction is kept, so 1500 ns becomes 1.5 and times below a microsecond do not turn into 0.
double Micros(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// "WRONGTYPE 3, ERR 1"
std::string Classes(const ErrorCounts& e, size_t most = 4) {
  std::vector<std::string> parts;
  // Takes the first entries in the order given, so that order decides which classes disappear
  // behind the ellipsis. With the default of 4, a fifth class shows only as "…".
  for (size_t i = 0; i < e.size() && i < most; ++i) {
    parts.push_back(e[i].first + " " + FormatCount(e[i].second));
  }
  if (e.size() > most) parts.push_back("…");
  return Join(parts, ", ");
}

// Digests whose examples the text shows.
constexpr size_t kExampleDigests = 5;

// Longest command text shown in a table: a few lines at most.
constexpr size_t kCommandCols = 160;

std::string CommandText(const std::string& text, bool cut) {
  // Escaping comes first because the limit is meant for what is displayed: one binary byte takes
  // four columns.
  std::string p = Printable(text);
  // Marks text that was already shortened in the report. If Cut shortens it again, this mark falls
  // off the end and Cut adds its own, so just one is shown.
  if (cut) p += "…";
  return Cut(p, kCommandCols);
}

// A timeline row's start: to the second, or the millisecond for shorter intervals.
std::string IntervalStart(pcap::PacketTime t, Duration interval) {
  std::string s = UtcClock(t);
  // The first 8 characters of "12:34:56.250" are the time to the second. RenderIntervals picks its
  // column width with the same one-second test, and the two have to agree.
  return interval >= std::chrono::seconds(1) ? s.substr(0, 8) : s;
}

double PerSecond(uint64_t n, Duration interval) {
  // Scales to a second: 50 commands in a 100 ms interval make 500 per second. An interval of zero
  // gives 0 rather than a division by zero.
  return interval.count() > 0 ? static_cast<double>(n) * 1e9 / static_cast<double>(interval.count())
                              : 0;
}

}  // namespace

// Renders one line per interval, with a head line on request so that a caller printing rows as
// they come can ask for it once. RenderText uses the same function for its timeline. Because
// widths do not depend on the rows, a cell wider than its column is not cut but pushes the rest of
// its line to the right.
std::string RenderIntervals(const std::vector<IntervalRow>& rows, Duration interval, bool head) {
  // Fixed widths, so that rows printed one by one line up.
  const size_t timeCols = interval >= std::chrono::seconds(1) ? 8 : 12;
  // One width per cell after the time, in the order of the head; a further column needs an entry
  // here too, as line() indexes this array by cell.
  static constexpr size_t kCols[] = {11, 8, 8, 8, 8, 8};
  auto line = [&](const std::string& time, const std::vector<std::string>& cells) {
    std::string out = "  " + Pad(time, timeCols, true);
    for (size_t i = 0; i < cells.size(); ++i) out += "  " + Pad(cells[i], kCols[i], false);
    return out + "\n";
  };
  std::string out;
  if (head) out += line("UTC", {"cmd/s", "p50", "p99", "max", "errors", "lost"});
  for (const auto& row : rows) {
    // An interval may hold commands but none with a response time; those rows show dashes, not
    // zeros.
    auto d = [&](int64_t ns) { return row.timed ? FormatDuration(ns) : std::string("-"); };
    // The rate is rounded to the nearest whole number by adding 0.5 before the conversion, which
    // truncates.
    out += line(IntervalStart(row.start, interval),
                {FormatCount(static_cast<uint64_t>(PerSecond(row.calls, interval) + 0.5)),
                 d(row.p50Ns), d(row.p99Ns), d(row.maxNs), FormatCount(row.errors),
                 FormatCount(row.lost)});
  }
  return out;
}

// Gives about three significant digits in the unit that fits, from ns to s, and switches to
// minutes or hours from 60 seconds on. Negative values are formatted as their positive counterpart
// behind a minus sign.
std::string FormatDuration(int64_t ns) {
  if (ns < 0) return "-" + FormatDuration(ns == INT64_MIN ? INT64_MAX : -ns);
  if (ns < 1000) return std::to_string(ns) + "ns";
  struct Unit {
    double scale;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1e3, "µs"}, {1e6, "ms"}, {1e9, "s"}};
  char buf[32];
  for (const Unit& u : kUnits) {
    double v = static_cast<double>(ns) / u.scale;
    // The limits sit where rounding would add a digit: 9.994 prints as "9.99", but 9.996 already
    // as "10.0", not "10.00".
    int decimals = v < 9.995 ? 2 : v < 99.95 ? 1 : 0;
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    // Checks the rounded text, not the value: 999,996 ns is 999.996 µs and would print as
    // "1000µs", so it moves on and becomes "1.00ms".
    if (u.scale < 1e9 && std::strtod(buf, nullptr) >= 1000) continue;
    if (u.scale == 1e9 && v >= 60) break;
    return std::string(buf) + u.name;
  }
  // A minute or more: minutes and whole seconds (hours past an hour).
  int64_t s = (ns + 500'000'000) / 1'000'000'000;
  // From an hour on, seconds are dropped: 3725 s is "1h02m".
  if (s >= 3600) {
    snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
             static_cast<long long>(s / 60 % 60));
  } else {
    snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60),
             static_cast<long long>(s % 60));
  }
  return buf;
}

// Uses steps of 1024 with one decimal below 10 and none above, so 1536 is "1.5 KiB" and 20,480 is
// "20 KiB".
std::string FormatBytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  char buf[32];
  for (const char* u : kUnits) {
    v /= 1024;
    int decimals = v < 9.95 ? 1 : 0;
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    // As with durations, the rounded text decides: 1,048,575 bytes would read "1024 KiB" and
    // becomes "1.0 MiB". TiB has no successor and accepts any size.
    if (std::strtod(buf, nullptr) < 1024 || u == kUnits[3]) return std::string(buf) + " " + u;
  }
  return buf;
}

std::string FormatCount(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits still to come are a multiple of three: for 1234567 that is
    // before index 1 and index 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Makes text from the traffic fit for one line of output: anything outside printable ASCII, line
// breaks and terminal control characters included, becomes \xNN. The result has one column per
// byte.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The backslash is doubled so that a key holding the four characters \x0a reads differently
    // from one holding a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Builds the whole text report as one string, section by section. Most sections appear only when
// their rows exist, so a short capture gives a short report, but the header and the closing "Not
// accounted for" are always there. width steers wrapping and cutting and is not a hard limit,
// since the fixed columns are never shrunk.
std::string RenderText(const Report& r, size_t width) {
  std::string out;
  // The two denominators for shares further down: total time for the time rankings, number of
  // commands for the call rankings. total leaves out blocking commands, whose waits would swamp
  // the rest.
  const double total = static_cast<double>(r.all.totalNs);
  const double calls = static_cast<double>(r.commands);

  // Header.
  out += "Redis traffic to " + r.binding + "\n";
  out += "  from      " + Join(r.sources, ", ") + (r.interrupted ? " (interrupted)" : "") + "\n";
  // Needs two different times; with no packets, or all at one instant, there is no span to show.
  if (r.last > r.first) {
    out += "  span      " + FormatDuration(r.Span().count()) + "  (" + UtcTime(r.first) + " to " +
           UtcTime(r.last) + " UTC)\n";
  }
  std::string rate;
  // Guards the division; without a span the rate is left off the line altogether.
  if (r.Span().count() > 0) {
    double perSec = calls / (static_cast<double>(r.Span().count()) / 1e9);
    rate = ", " + FormatCount(static_cast<uint64_t>(perSec + 0.5)) + " commands/s";
  }
  out += "  commands  " + FormatCount(r.commands) + " on " + FormatCount(r.connections) +
         (r.connections == 1 ? " connection" : " connections") + rate + "\n";
  out += "  time      " + FormatDuration(r.all.totalNs) + " in all";
  if (r.all.timed) {
    out += ", mean " + FormatDuration(r.all.meanNs) + ", p99 " + FormatDuration(r.all.p99Ns);
  }
  if (!r.blocking.empty()) out += " (blocking commands aside)";
  out += "\n";
  out += "  response time on the wire (request to first reply packet, includes queueing)\n";
  if (r.errors) {
    out += "  errors    " + FormatCount(r.errors) + " (" +
           Share(static_cast<double>(r.errors), calls) + " of commands): " +
           Classes(r.errorsByClass) + "\n";
  }
  // Does not return early: the sections after it, above all the closing one, can show why nothing
  // was decoded.
  if (r.commands == 0) {
    out += "\nNo Redis command was seen.\n";
  }
  if (r.unaccounted.encrypted > 0) {
    out += "\n" + FormatCount(r.unaccounted.encrypted) +
           (r.unaccounted.encrypted == 1 ? " connection" : " connections") +
           " began with a TLS handshake: encrypted traffic cannot be decoded.\n";
  }

  if (!r.slowest.empty()) {
    Section(out, "Slowest commands");
    Table t({"time", "at (UTC)", "client", r.keysHidden ? "digest" : "command"}, 3,
            {false, true, true});
    for (const auto& c : r.slowest) {
      // Falls back to the digest when keys are to stay hidden or when no command text was kept, so
      // the column is never blank for want of a text.
      const bool digest = r.keysHidden || c.command.empty();
      t.Row({FormatDuration(c.ns), UtcClock(c.at), Printable(c.client),
             digest ? Cut(Printable(c.digest), kCommandCols) : CommandText(c.command, c.commandCut)});
    }
    out += t.Render(width);
  }

  if (!r.digests.empty()) {
    Section(out, "Digests by total time");
    // Index 6 is the digest, the column that wraps. It has to follow the position in the head list
    // if columns are added.
    Table t({"calls", "share", "mean", "p50", "p99", "max", "digest"}, 6);
    for (const auto& d : r.digests) {
      std::vector<std::string> c{FormatCount(d.time.calls),
                                 Share(static_cast<double>(d.time.totalNs), total)};
      Numbers(d.time, &c);
      c.push_back(Printable(d.digest));
      t.Row(std::move(c));
    }
    out += t.Render(width);
    if (!r.keysHidden) {
      // Only digests that hide something, the first few of them.
      std::string ex;
      size_t shown = 0;
      for (const auto& d : r.digests) {
        // Skipped digests come before the counter, so they do not use up one of the example
        // places.
        if (d.examples.empty() || d.digest.find('?') == std::string::npos) continue;
        if (++shown > kExampleDigests) break;
        // The limits allow for the indent of 2 here and 4 for the examples. These lines are cut,
        // not wrapped, to keep one example per line.
        ex += "  " + Cut(Printable(d.digest), width > 2 ? width - 2 : 1) + "\n";
        for (const auto& e : d.examples) {
          ex += "    " + Cut(Printable(e), width > 4 ? width - 4 : 1) + "\n";
        }
      }
      // The text is gathered first so that the title is not printed above nothing when every
      // digest was skipped.
      if (!ex.empty()) {
        Section(out, "Examples of those digests");
        out += ex;
      }
    }
  }

  if (!r.blocking.empty()) {
    Section(out, "Blocking commands (waits, left out of the times above)");
    Table t({"calls", "total", "mean", "p50", "p99", "max", "digest"}, 6);
    for (const auto& d : r.blocking) {
      std::vector<std::string> c{FormatCount(d.time.calls),
                                 d.time.timed ? FormatDuration(d.time.totalNs) : "-"};
      Numbers(d.time, &c);
      c.push_back(Printable(d.digest));
      t.Row(std::move(c));
    }
    out += t.Render(width);
  }

  if (r.errors) {
    Section(out, "Errors by class");
    {
      // No wrapping column here (-1): all columns keep their natural width.
      Table t({"class", "errors", "share"}, -1, {true});
      for (const auto& [cls, n] : r.errorsByClass) {
        t.Row({Printable(cls), FormatCount(n),
               Share(static_cast<double>(n), static_cast<double>(r.errors))});
      }
      out += t.Render(width);
    }
    if (!r.digestsByErrors.empty()) {
      Section(out, "Errors by digest");
      Table t({"errors", "of calls", "classes", "digest"}, 3, {false, false, true});
      for (const DigestRow& d : r.digestsByErrors) {
        // The share is of the digest's own calls, not of all errors: 5 errors in 20 calls show as
        // 25.0%.
        t.Row({FormatCount(d.errors),
               Share(static_cast<double>(d.errors), static_cast<double>(d.time.calls)),
               Cut(Classes(d.errorsByClass, 2), 28), Printable(d.digest)});
      }
      out += t.Render(width);
    }
  }

  if (!r.verbs.empty()) {
    Section(out, "Verbs by total time");
    Table t({"verb", "calls", "share", "mean", "p50", "p99", "max", "errors"}, -1, {true});
    for (const auto& v : r.verbs) {
      std::vector<std::string> c{Printable(v.verb), FormatCount(v.time.calls),
                                 Share(static_cast<double>(v.time.totalNs), total)};
      Numbers(v.time, &c);
      c.push_back(FormatCount(v.errors));
      t.Row(std::move(c));
    }
    out += t.Render(width);
  }

  if (!r.clients.empty()) {
    Section(out, "Clients by total time");
    Table t({"address", "connections", "calls", "share", "total"}, -1, {true});
    for (const auto& c : r.clients) {
      t.Row({Cut(Printable(c.address), 40), FormatCount(c.connections), FormatCount(c.calls),
             Share(static_cast<double>(c.totalNs), total), FormatDuration(c.totalNs)});
    }
    out += t.Render(width);
  }

  // Says outright that keys are hidden, so a missing section is not taken for a capture without
  // keys.
  if (r.keysHidden) {
    Section(out, "Hot keys: left out (-hide-keys)");
  } else if (!r.keysByCalls.empty()) {
    // One layout for both rankings: the figure that ranks the rows comes first and is the one the
    // share refers to, while calls and total time trade places.
    auto keys = [&](const std::vector<KeyRow>& rows, bool byCalls) {
      Table t(byCalls ? std::vector<std::string>{"calls", "share", "total", "verbs", "key"}
                      : std::vector<std::string>{"total", "share", "calls", "verbs", "key"},
              4, {false, false, false, true});
      for (const auto& k : rows) {
        std::string verbs = Cut(Join(k.verbs, ","), 16);
        if (byCalls) {
          t.Row({FormatCount(k.calls), Share(static_cast<double>(k.calls), calls),
                 FormatDuration(k.totalNs), verbs, Printable(k.key)});
        } else {
          t.Row({FormatDuration(k.totalNs), Share(static_cast<double>(k.totalNs), total),
                 FormatCount(k.calls), verbs, Printable(k.key)});
        }
      }
      return t.Render(width);
    };
    Section(out, "Hot keys by calls");
    out += keys(r.keysByCalls, true);
    Section(out, "Hot keys by total time");
    out += keys(r.keysByTime, false);
  }

  if (!r.digestsByReply.empty()) {
    Section(out, "Reply sizes by digest");
    Table t({"replies", "total", "mean", "max", "digest"}, 4);
    for (const auto& d : r.digestsByReply) {
      t.Row({FormatCount(d.replies), FormatBytes(d.replyBytes),
             FormatBytes(static_cast<uint64_t>(d.ReplyMean() + 0.5)), FormatBytes(d.replyMax),
             Printable(d.digest)});
    }
    out += t.Render(width);
  }
  if (!r.largestReplies.empty()) {
    Section(out, "Largest replies");
    Table t({"size", "client", r.keysHidden ? "digest" : "command"}, 2, {false, true});
    for (const auto& l : r.largestReplies) {
      const bool digest = r.keysHidden || l.command.empty();
      std::string what = Printable(digest ? l.digest : l.command);
      if (!digest && l.commandCut) what += "…";
      t.Row({FormatBytes(l.bytes), Printable(l.client), what});
    }
    out += t.Render(width);
  }

  if (!r.timeline.empty()) {
    Section(out, "Timeline (every " + FormatDuration(r.interval.count()) +
                     "; blocking commands in cmd/s only)");
    out += RenderIntervals(r.timeline, r.interval, true);
  }

  // Besides skipping an empty chart, this keeps the shares below from having a zero total.
  if (r.all.timed) {
    Section(out, "Response times");
    uint64_t max = *std::max_element(r.histogram.begin(), r.histogram.end());
    std::vector<std::string> labels, counts, shares;
    size_t lw = 0, cw = 0, sw = 0;
    // histogram runs parallel to LatencyBands(): entry i is the count of band i, so both need the
    // same length and order. Labels and figures are built first because the bar's length depends
    // on their widths.
    for (size_t i = 0; i < r.histogram.size(); ++i) {
      labels.push_back(BandLabel(i));
      counts.push_back(FormatCount(r.histogram[i]));
      shares.push_back(
          Share(static_cast<double>(r.histogram[i]), static_cast<double>(r.all.timed)));
      lw = std::max(lw, Width(labels.back()));
      cw = std::max(cw, Width(counts.back()));
      sw = std::max(sw, Width(shares.back()));
    }
    // Adds up everything but the bar: the indent, the three gaps of two blanks and the three text
    // columns. With widths 7, 5 and 5 that is 25, which leaves 55 columns of bar at width 80.
    const size_t fixed = 2 + lw + 2 + 2 + cw + 2 + sw;
    const size_t bar = width > fixed + 10 ? width - fixed : 10;
    for (size_t i = 0; i < r.histogram.size(); ++i) {
      out += "  " + Pad(labels[i], lw, false) + "  " +
             Pad(Bar(r.histogram[i], max, bar), bar, true) + "  " + Pad(counts[i], cw, false) +
             "  " + Pad(shares[i], sw, false) + "\n";
    }
  }

  // Printed even when all its figures are zero, so a reader can tell a complete report from one
  // that lost data.
  Section(out, "Not accounted for");
  const Unaccounted& u = r.unaccounted;
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("commands without a response time", FormatCount(u.untimed));
  std::string unknown = FormatCount(u.unknownCommands);
  if (!u.unknownByName.empty()) {
    std::vector<std::string> names;
    // Names the first four and hints at more with an ellipsis; the figure in front still counts
    // all of them.
    for (size_t i = 0; i < u.unknownByName.size() && i < 4; ++i) {
      names.push_back(Printable(u.unknownByName[i].first) + " " +
                      FormatCount(u.unknownByName[i].second));
    }
    if (u.unknownByName.size() > 4) names.push_back("…");
    unknown += "  (" + Join(names, ", ") + ")";
  }
  lines.emplace_back("commands outside the digest table", unknown);
  lines.emplace_back("bytes lost to holes", FormatCount(u.holeBytes) + "  (" +
                                                FormatCount(u.holes) +
                                                (u.holes == 1 ? " hole)" : " holes)"));
  lines.emplace_back("bytes given up unparsed", FormatCount(u.discardedBytes));
  lines.emplace_back("lost or unparsable data (times)", FormatCount(u.resyncs));
  lines.emplace_back("replies not measured", FormatCount(u.unmeasuredReplies));
  lines.emplace_back("frames not decoded", FormatCount(u.decodeErrors));
  // The lines from here on appear only when they are not zero, unlike those above.
  if (u.digestsUntracked) {
    lines.emplace_back("commands past the digest table", FormatCount(u.digestsUntracked));
  }
  if (u.keysUntracked)
    lines.emplace_back("key uses past the key table", FormatCount(u.keysUntracked));
  if (u.encrypted) lines.emplace_back("encrypted connections (TLS)", FormatCount(u.encrypted));
  size_t lw = 0;
  for (const auto& [l, v] : lines) lw = std::max(lw, Width(l));
  for (const auto& [l, v] : lines)
    out += "  " + Pad(l, lw, true) + "  " + Cut(v, width > lw + 4 ? width - lw - 4 : 10) + "\n";
  // The agent's own loss figures, each one; left out when all are 0.
  if (std::any_of(u.losses.begin(), u.losses.end(), [](const auto& l) { return l.value != 0; })) {
    Section(out, "Lost, as the agent counts it");
    size_t w = 0;
    for (const auto& l : u.losses) w = std::max(w, Width(l.label));
    // Once a single figure is not zero, all are listed, zeros included, to show which kinds of
    // loss did not occur.
    for (const auto& l : u.losses)
      out += "  " + Pad(l.label, w, true) + "  " + FormatCount(l.value) + "\n";
  }
  return out;
}

// Writes the report as one JSON object followed by a newline, keeping members in the order they
// are assigned here. Times are in microseconds with fractions and instants are UTC strings. Unlike
// the text, lists are written even when empty, so a reader finds the same members each time; the
// timeline is the exception.
std::string RenderJSON(const Report& r, bool indent) {
  using nlohmann::ordered_json;
  auto times = [](ordered_json& j, const TimeStats& t) {
    j["calls"] = t.calls;
    j["total_us"] = Micros(t.totalNs);
    j["mean_us"] = Micros(t.meanNs);
    j["p50_us"] = Micros(t.p50Ns);
    j["p99_us"] = Micros(t.p99Ns);
    j["max_us"] = Micros(t.maxNs);
  };
  // Sets the error total and the split by class together, so verbs, digests and the top level all
  // have the same shape.
  auto errors = [](ordered_json& o, uint64_t total, const ErrorCounts& e) {
    o["errors"] = total;
    ordered_json by = ordered_json::object();
    for (const auto& [cls, n] : e) by[Utf8(cls)] = n;
    o["errors_by_class"] = std::move(by);
  };
  auto digestId = [](uint64_t v) {
    // 16 hex digits and the closing zero. The id is written as a string because many JSON readers
    // keep numbers as doubles, which are exact only up to 2^53.
    char id[17];
    snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(v));
    return std::string(id);
  };
  ordered_json j;
  // Same test as the text header's; the members stay present as null when there is no span.
  if (r.last > r.first) {
    j["start"] = IsoTime(r.first);
    j["end"] = IsoTime(r.last);
  } else {
    j["start"] = nullptr;
    j["end"] = nullptr;
  }
  j["span_s"] = static_cast<double>(r.Span().count()) / 1e9;
  j["time_is"] = "response time on the wire (request to first reply packet, includes queueing)";
  j["commands"] = r.commands;
  j["connections"] = r.connections;
  ordered_json verbs = ordered_json::object();
  for (const auto& v : r.verbs) {
    ordered_json o;
    times(o, v.time);
    errors(o, v.errors, v.errorsByClass);
    verbs[Utf8(v.verb)] = std::move(o);
  }
  j["verbs"] = std::move(verbs);
  auto digestList = [&](const std::vector<DigestRow>& rows) {
    ordered_json digests = ordered_json::array();
    for (const auto& d : rows) {
      ordered_json o;
      o["id"] = digestId(d.id);
      o["digest"] = Utf8(d.digest);
      o["verb"] = Utf8(d.verb);
      times(o, d.time);
      // Null means no reply was measured, which a 0 would confuse with empty replies.
      if (d.replies) {
        o["reply_bytes_mean"] = d.ReplyMean();
        o["reply_bytes_max"] = d.replyMax;
      } else {
        o["reply_bytes_mean"] = nullptr;
        o["reply_bytes_max"] = nullptr;
      }
      errors(o, d.errors, d.errorsByClass);
      ordered_json ex = ordered_json::array();
      for (const auto& e : d.examples) ex.push_back(Utf8(e));
      o["examples"] = std::move(ex);
      digests.push_back(std::move(o));
    }
    return digests;
  };
  j["digests"] = digestList(r.digests);
  j["blocking"] = digestList(r.blocking);
  j["errors_by_digest"] = digestList(r.digestsByErrors);
  ordered_json jerr;
  // Filled through the same helper in a scratch object, then copied to the top level.
  errors(jerr, r.errors, r.errorsByClass);
  j["errors"] = jerr["errors"];
  j["errors_by_class"] = jerr["errors_by_class"];
  ordered_json slowest = ordered_json::array();
  for (const auto& c : r.slowest) {
    ordered_json o;
    o["time_us"] = Micros(c.ns);
    o["at"] = IsoTime(c.at);
    o["client"] = Utf8(c.client);
    o["verb"] = Utf8(c.verb);
    o["digest"] = Utf8(c.digest);
    // Null marks the text as withheld, while the digest above still tells what kind of command it
    // was.
    if (r.keysHidden) {
      o["command"] = nullptr;
    } else {
      o["command"] = Utf8(c.command);
    }
    o["command_cut"] = c.commandCut;
    slowest.push_back(std::move(o));
  }
  j["slowest"] = std::move(slowest);
  ordered_json largest = ordered_json::array();
  for (const auto& l : r.largestReplies) {
    ordered_json o;
    o["bytes"] = l.bytes;
    o["client"] = Utf8(l.client);
    o["verb"] = Utf8(l.verb);
    o["digest"] = Utf8(l.digest);
    // Null here stands for either hidden keys or a reply without any command text.
    if (r.keysHidden || l.command.empty()) {
      o["command"] = nullptr;
    } else {
      o["command"] = Utf8(l.command);
    }
    o["command_cut"] = l.commandCut;
    largest.push_back(std::move(o));
  }
  j["largest_replies"] = std::move(largest);
  ordered_json clients = ordered_json::array();
  for (const auto& c : r.clients) {
    clients.push_back(
        {{"address", c.address}, {"calls", c.calls}, {"total_us", Micros(c.totalNs)}});
  }
  j["clients"] = std::move(clients);
  // The keys of both rankings, by calls.
  std::vector<const KeyRow*> keys;
  // Holds views into the report's own strings, which stay alive for the whole call, so no key is
  // copied.
  std::set<std::string_view> seen;
  // A key found in both rankings is taken once, from the list by calls, which comes first.
  for (const auto* list : {&r.keysByCalls, &r.keysByTime}) {
    for (const auto& k : *list) {
      if (seen.insert(k.key).second) keys.push_back(&k);
    }
  }
  // Keys that only the time ranking brought in were appended at the end and have to be sorted in
  // by calls. Equal calls go by total time, and stable_sort leaves full ties in list order.
  std::stable_sort(keys.begin(), keys.end(), [](const KeyRow* a, const KeyRow* b) {
    if (a->calls != b->calls) return a->calls > b->calls;
    return a->totalNs > b->totalNs;
  });
  ordered_json jkeys = ordered_json::array();
  for (const KeyRow* k : keys) {
    ordered_json v = ordered_json::array();
    for (const auto& verb : k->verbs) v.push_back(Utf8(verb));
    // nlohmann turns a braced list of pairs that each start with a string into an object, so this
    // appends one object per key.
    jkeys.push_back({{"key", Utf8(k->key)},
                     {"verbs", std::move(v)},
                     {"calls", k->calls},
                     {"total_us", Micros(k->totalNs)}});
  }
  j["keys"] = std::move(jkeys);
  ordered_json hist = ordered_json::array();
  const auto& bands = dbagent::LatencyBands();
  for (size_t i = 0; i < bands.size(); ++i) {
    hist.push_back({{"band", bands[i].label}, {"count", r.histogram[i]}});
  }
  j["histogram"] = std::move(hist);
  // Without an interval both interval_s and timeline are left out, not written as null.
  if (r.interval.count() > 0) {
    ordered_json tl = ordered_json::array();
    for (const auto& row : r.timeline) {
      ordered_json o;
      o["start"] = IsoTime(row.start);
      o["commands"] = row.calls;
      o["commands_per_s"] = PerSecond(row.calls, r.interval);
      // The explicit ordered_json on both sides gives the conditional one common type; a double
      // and nullptr have none.
      o["p50_us"] = row.timed ? ordered_json(Micros(row.p50Ns)) : ordered_json(nullptr);
      o["p99_us"] = row.timed ? ordered_json(Micros(row.p99Ns)) : ordered_json(nullptr);
      o["max_us"] = row.timed ? ordered_json(Micros(row.maxNs)) : ordered_json(nullptr);
      o["errors"] = row.errors;
      o["lost"] = row.lost;
      tl.push_back(std::move(o));
    }
    j["interval_s"] = static_cast<double>(r.interval.count()) / 1e9;
    j["timeline"] = std::move(tl);
  }
  const Unaccounted& u = r.unaccounted;
  j["unaccounted"] = {{"untimed", u.untimed},
                      {"unknown_commands", u.unknownCommands},
                      {"holes", u.holes},
                      {"hole_bytes", u.holeBytes},
                      {"discarded_bytes", u.discardedBytes},
                      {"unmeasured_replies", u.unmeasuredReplies},
                      {"resyncs", u.resyncs},
                      {"keys_untracked", u.keysUntracked},
                      {"digests_untracked", u.digestsUntracked},
                      {"decode_errors", u.decodeErrors},
                      {"encrypted_connections", u.encrypted}};
  ordered_json losses = ordered_json::object();
  // Keyed by the loss's name, not the label the text shows, and written with zeros included.
  for (const auto& l : u.losses) losses[l.name] = l.value;
  j["losses"] = std::move(losses);
  // An indent of -1 makes dump() write everything on one line; the newline ends the document in
  // both forms.
  return j.dump(indent ? 2 : -1) + "\n";
}

}  // namespace twa::report
