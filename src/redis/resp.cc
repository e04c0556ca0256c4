#include "redis/resp.h"

#include <algorithm>
#include <cstring>

#include "redis/inline_args.h"

namespace twa::redis {
namespace {

const Error& ErrEmptyInt() {
  static const Error e("empty int");
  return e;
}
const Error& ErrCorruptInt() {
  static const Error e("corrupt int");
  return e;
}

// A count or length without a sign, through its CR LF (overflow wraps);
// nullptr for anything else, a sign included.
[[gnu::noinline]] const uint8_t* flatCountLong(const uint8_t* p, const uint8_t* end,
                                               uint64_t* value) {
  const uint8_t* q = p;
  uint64_t v = 0;
  while (q < end && static_cast<uint8_t>(*q - '0') < 10) v = v * 10 + (*q++ - '0');
  if (q == p || end - q < 2 || q[0] != '\r' || q[1] != '\n') return nullptr;
  *value = v;
  return q + 2;
}

// The same; counts and lengths of one or two digits, nearly all there are,
// without the loop.
[[gnu::always_inline]] inline const uint8_t* flatCount(const uint8_t* p, const uint8_t* end,
                                                       uint64_t* value) {
  if (end - p >= 4) [[likely]] {
    const unsigned d0 = static_cast<uint8_t>(p[0] - '0');
    const unsigned d1 = static_cast<uint8_t>(p[1] - '0');
    if (d0 < 10 && p[1] == '\r') {
      if (p[2] != '\n') return nullptr;
      *value = d0;
      return p + 3;
    }
    if (d0 < 10 && d1 < 10 && p[2] == '\r') {
      if (p[3] != '\n') return nullptr;
      *value = d0 * 10 + d1;
      return p + 4;
    }
  }
  return flatCountLong(p, end, value);
}

// The number after a type byte, through its CR LF, as readInt reads it
// (overflow wraps); nullptr when the bytes end first or it is malformed.
const uint8_t* flatInt(const uint8_t* p, const uint8_t* end, int64_t* value) {
  const bool neg = p < end && *p == '-';
  uint64_t v;
  p = flatCount(neg ? p + 1 : p, end, &v);
  if (p == nullptr) return nullptr;
  *value = static_cast<int64_t>(neg ? 0 - v : v);
  return p;
}

// The number of a header line, as the server's string2ll reads it: an
// optional '-', no '+', no leading zeros, no overflow.
bool string2ll(std::string_view s, int64_t* value) {
  if (s.empty()) return false;
  if (s.size() == 1 && s[0] == '0') {
    *value = 0;
    return true;
  }
  size_t p = 0;
  const bool neg = s[0] == '-';
  if (neg && ++p == s.size()) return false;
  if (s[p] < '1' || s[p] > '9') return false;
  uint64_t v = static_cast<uint64_t>(s[p++] - '0');
  for (; p < s.size(); ++p) {
    const unsigned d = static_cast<uint8_t>(s[p] - '0');
    if (d > 9) return false;
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *value = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *value = static_cast<int64_t>(v);
  }
  return true;
}

std::string_view view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

std::string_view ParseStatusName(ParseStatus s) {
  switch (s) {
    case ParseStatus::kComplete:
      return "complete";
    case ParseStatus::kNeedMore:
      return "need more";
    case ParseStatus::kCorrupt:
      return "corrupt";
  }
  return "unknown";
}

void RequestParser::begin() {
  phase_ = Phase::kStart;
  inline_ = false;
  streamed_ = 0;
  argsLeft_ = 0;
  bodyLeft_ = 0;
  bodyLen_ = 0;
  heldBytes_ = 0;
  bodyHeld_ = false;
  typeTaken_ = false;
  line_.clear();
  lineCR_ = false;
  words_.clear();
  ownWords_ = 0;
  heldUsed_ = 0;
}

void RequestParser::Reset() { begin(); }

void RequestParser::ShrinkStorage() {
  // The words of a request under way point into this storage: not now.
  if (InRequest()) return;
  constexpr size_t kKeptBytes = 4096;
  size_t bytes = line_.capacity();
  for (const auto& s : held_) bytes += s.capacity();
  if (bytes > kKeptBytes) {
    std::deque<std::string>().swap(held_);
    std::string().swap(line_);
    heldUsed_ = 0;
  }
  if (words_.capacity() > 1024) std::vector<std::string_view>().swap(words_);
  if (inlineArgs_.capacity() > 64) std::vector<std::string>().swap(inlineArgs_);
}

std::string& RequestParser::heldSlot() {
  if (heldUsed_ == held_.size()) held_.emplace_back();
  std::string& s = held_[heldUsed_++];
  s.clear();
  return s;
}

void RequestParser::hold() {
  for (size_t k = ownWords_; k < words_.size(); ++k) {
    if (words_[k].data() == kStreamedArg.data()) continue;
    std::string& s = heldSlot();
    s.assign(words_[k]);
    words_[k] = s;
  }
  ownWords_ = words_.size();
}

void RequestParser::addWord(std::string_view w) {
  if (words_.size() < kMaxWords) words_.push_back(w);
}

void RequestParser::addStreamed() {
  ++streamed_;
  addWord(kStreamedArg);
}

ParseStatus RequestParser::corrupt(size_t at, size_t* pos) {
  begin();
  *pos = at;
  return ParseStatus::kCorrupt;
}

ParseStatus RequestParser::finishInline(std::string_view line, size_t next, size_t* pos) {
  if (line.size() > kMaxInlineLen) return corrupt(next, pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (SplitInlineArgs(line, &inlineArgs_) != InlineSplit::kOk) return corrupt(next, pos);
  words_.clear();
  for (const auto& a : inlineArgs_) addWord(a);
  ownWords_ = words_.size();
  line_.clear();
  phase_ = Phase::kStart;
  *pos = next;
  return ParseStatus::kComplete;
}

bool RequestParser::headerLine(std::span<const uint8_t> data, size_t* i, int64_t* value, bool* ok) {
  const uint8_t* d = data.data();
  const size_t n = data.size();
  size_t at = *i;
  if (lineCR_) {
    // The server wants one byte after the CR (and does not look at it).
    if (at >= n) return false;
    *i = at + 1;
    lineCR_ = false;
    *ok = line_.size() <= kMaxHeaderLen && string2ll(line_, value);
    line_.clear();
    return true;
  }
  if (line_.empty() && n - at >= 3) {
    // One or two digits, as nearly every count and length is.
    const unsigned d0 = static_cast<uint8_t>(d[at] - '0');
    if (d0 - 1 < 9 && d[at + 1] == '\r') {
      *value = d0;
      *ok = true;
      *i = at + 3;
      return true;
    }
    if (n - at >= 4 && d0 - 1 < 9 && d[at + 2] == '\r') {
      const unsigned d1 = static_cast<uint8_t>(d[at + 1] - '0');
      if (d1 < 10) {
        *value = d0 * 10 + d1;
        *ok = true;
        *i = at + 4;
        return true;
      }
    }
  }
  const size_t room = kMaxHeaderLen + 1 - std::min(line_.size(), kMaxHeaderLen + 1);
  const size_t look = std::min(n - at, room);
  const auto* cr = static_cast<const uint8_t*>(std::memchr(d + at, '\r', look));
  if (cr == nullptr) {
    if (look < n - at || line_.size() + look > kMaxHeaderLen) {
      // No number is that long.
      *ok = false;
      *i = at + look;
      line_.clear();
      return true;
    }
    line_.append(reinterpret_cast<const char*>(d + at), look);
    *i = n;
    return false;
  }
  const size_t c = static_cast<size_t>(cr - d);
  if (line_.empty() && c + 1 < n) {
    *ok = string2ll(view(d + at, c - at), value);
    *i = c + 2;
    return true;
  }
  line_.append(reinterpret_cast<const char*>(d + at), c - at);
  if (c + 1 < n) {
    *ok = string2ll(line_, value);
    line_.clear();
    *i = c + 2;
    return true;
  }
  lineCR_ = true;
  *i = n;
  return false;
}

namespace {

// A header number after its type byte, ended by CR and one more byte, wholly
// in [p, end): the end of the line, or nullptr (then the state machine
// decides, byte by byte).
[[gnu::always_inline]] inline const uint8_t* flatHeader(const uint8_t* p, const uint8_t* end,
                                                        int64_t* value) {
  if (end - p >= 3) [[likely]] {
    const unsigned d0 = static_cast<uint8_t>(p[0] - '0');
    if (d0 - 1 < 9 && p[1] == '\r') {
      *value = d0;
      return p + 3;
    }
    if (end - p >= 4 && d0 - 1 < 9 && p[2] == '\r') {
      const unsigned d1 = static_cast<uint8_t>(p[1] - '0');
      if (d1 < 10) {
        *value = d0 * 10 + d1;
        return p + 4;
      }
    }
  }
  const size_t look = std::min<size_t>(static_cast<size_t>(end - p), kMaxHeaderLen + 1);
  const auto* cr = static_cast<const uint8_t*>(std::memchr(p, '\r', look));
  if (cr == nullptr || cr + 1 >= end) return nullptr;
  if (!string2ll(view(p, static_cast<size_t>(cr - p)), value)) return nullptr;
  return cr + 2;
}

}  // namespace

bool RequestParser::parseWhole(const uint8_t* p, const uint8_t* end, size_t* used) {
  const uint8_t* const start = p;
  int64_t count = 0;
  p = flatHeader(p + 1, end, &count);
  if (p == nullptr || count <= 0 || count > kMaxMultibulkLen ||
      static_cast<uint64_t>(count) > kMaxWords) {
    return false;
  }
  words_.clear();
  int64_t held = 0;
  for (int64_t k = 0; k < count; ++k) {
    // Every element takes bytes: a count larger than they can hold fails
    // here, with no more words than bytes.
    if (p >= end || *p != '$') return false;
    int64_t len = 0;
    p = flatHeader(p + 1, end, &len);
    if (p == nullptr || len < 0 || len > kMaxBulkLen || held + len > kMaxHeldBytes ||
        end - p < len + 2) {
      return false;
    }
    held += len;
    words_.push_back(view(p, static_cast<size_t>(len)));
    p += len + 2;  // the two bytes after a body are skipped unread
  }
  *used = static_cast<size_t>(p - start);
  return true;
}

ParseStatus RequestParser::Parse(std::span<const uint8_t> data, size_t* pos) {
  const uint8_t* d = data.data();
  const size_t n = data.size();
  size_t i = *pos;
  if (phase_ == Phase::kStart && i < n && d[i] == '*') {
    // Nearly every request: an array of short bulk strings wholly in the
    // segment, taken in one pass. Anything else goes through the state
    // machine below, from the same byte, with the same result.
    size_t used = 0;
    if (parseWhole(d + i, d + n, &used)) [[likely]] {
      inline_ = false;
      streamed_ = 0;
      ownWords_ = 0;
      heldUsed_ = 0;
      *pos = i + used;
      return ParseStatus::kComplete;
    }
  }
  auto needMore = [&] {
    // The segment's bytes go away: what the request holds of them is copied.
    hold();
    *pos = n;
    return ParseStatus::kNeedMore;
  };
  for (;;) {
    switch (phase_) {
      case Phase::kStart:
        if (i >= n) {
          *pos = n;
          return ParseStatus::kNeedMore;
        }
        begin();
        if (d[i] == '*') {
          phase_ = Phase::kCount;
          ++i;
        } else {
          phase_ = Phase::kInline;
          inline_ = true;
        }
        break;
      case Phase::kInline: {
        const auto* lf = static_cast<const uint8_t*>(std::memchr(d + i, '\n', n - i));
        if (lf == nullptr) {
          if (line_.size() + (n - i) > kMaxInlineLen) return corrupt(n, pos);
          line_.append(reinterpret_cast<const char*>(d + i), n - i);
          return needMore();
        }
        const size_t e = static_cast<size_t>(lf - d);
        if (line_.empty()) return finishInline(view(d + i, e - i), e + 1, pos);
        line_.append(reinterpret_cast<const char*>(d + i), e - i);
        return finishInline(line_, e + 1, pos);
      }
      case Phase::kCount: {
        int64_t v = 0;
        bool ok = false;
        if (!headerLine(data, &i, &v, &ok)) return needMore();
        if (!ok || v > kMaxMultibulkLen) return corrupt(i, pos);
        if (v <= 0) {
          // The server takes "*0" and "*-1" and runs nothing.
          phase_ = Phase::kStart;
          *pos = i;
          return ParseStatus::kComplete;
        }
        argsLeft_ = v;
        phase_ = Phase::kBulkLen;
        lineCR_ = false;
        line_.clear();
        break;
      }
      case Phase::kBulkLen: {
        if (argsLeft_ == 0) {
          phase_ = Phase::kStart;
          *pos = i;
          return ParseStatus::kComplete;
        }
        if (i >= n) return needMore();
        if (!typeTaken_) {
          if (d[i] != '$') return corrupt(i, pos);
          ++i;
          typeTaken_ = true;
          if (i >= n) return needMore();
        }
        int64_t v = 0;
        bool ok = false;
        if (!headerLine(data, &i, &v, &ok)) return needMore();
        typeTaken_ = false;
        if (!ok || v < 0 || v > kMaxStreamedBulkLen) return corrupt(i, pos);
        bodyLen_ = v;
        bodyLeft_ = v + 2;  // the server skips the two bytes after a body unread
        if (v > kMaxBulkLen || heldBytes_ + v > kMaxHeldBytes) {
          addStreamed();
          phase_ = Phase::kSkip;
        } else {
          heldBytes_ += v;
          phase_ = Phase::kBody;
        }
        break;
      }
      case Phase::kBody: {
        const size_t avail = n - i;
        if (!bodyHeld_ && avail >= static_cast<uint64_t>(bodyLeft_)) {
          addWord(view(d + i, static_cast<size_t>(bodyLen_)));
          i += static_cast<size_t>(bodyLeft_);
          --argsLeft_;
          phase_ = Phase::kBulkLen;
          break;
        }
        if (!bodyHeld_) {
          hold();
          heldSlot().reserve(static_cast<size_t>(bodyLen_));
          bodyHeld_ = true;
        }
        std::string& slot = held_[heldUsed_ - 1];
        const size_t take = std::min<size_t>(avail, static_cast<size_t>(bodyLeft_));
        const size_t done = static_cast<size_t>(bodyLen_ + 2 - bodyLeft_);
        if (done < static_cast<size_t>(bodyLen_)) {
          slot.append(reinterpret_cast<const char*>(d + i),
                      std::min(take, static_cast<size_t>(bodyLen_) - done));
        }
        bodyLeft_ -= static_cast<int64_t>(take);
        i += take;
        if (bodyLeft_ > 0) return needMore();
        addWord(slot);
        ownWords_ = words_.size();
        bodyHeld_ = false;
        --argsLeft_;
        phase_ = Phase::kBulkLen;
        break;
      }
      case Phase::kSkip: {
        const size_t take = std::min<size_t>(n - i, static_cast<size_t>(bodyLeft_));
        bodyLeft_ -= static_cast<int64_t>(take);
        i += take;
        if (bodyLeft_ > 0) return needMore();
        --argsLeft_;
        phase_ = Phase::kBulkLen;
        break;
      }
    }
  }
}

bool RequestParser::SkipLost(uint64_t n) {
  if ((phase_ != Phase::kBody && phase_ != Phase::kSkip) || n > static_cast<uint64_t>(bodyLeft_)) {
    return false;
  }
  if (phase_ == Phase::kBody) {
    // What was held of the bulk is of no use now: it is streamed past.
    if (bodyHeld_) {
      --heldUsed_;
      bodyHeld_ = false;
    }
    addStreamed();
    phase_ = Phase::kSkip;
  }
  bodyLeft_ -= static_cast<int64_t>(n);
  if (bodyLeft_ == 0) {
    --argsLeft_;
    phase_ = Phase::kBulkLen;
  }
  return true;
}

RedisPacket RedisPacket::FromWords(std::span<const std::string_view> words) {
  RedisPacket p;
  p.msg = MSG_ARRAY;
  for (auto w : words) {
    RedisPacket& e = p.array.emplace_back();
    e.msg = MSG_STRING;
    e.text.assign(w);
  }
  return p;
}

ReadIntResult readInt(sniffer::TcpReader& r) {
  ReadIntResult res;
  // Within the current packet without a call per byte; whatever that cannot
  // settle (the number runs on, or is malformed) the byte walk decides.
  const sniffer::Offset pos = r.Pos();
  const auto& pk = r.Stream().packets;
  if (pos.packetIx < pk.size()) {
    const auto& payload = pk[pos.packetIx].Payload;
    if (const uint8_t* e = flatInt(payload.data() + pos.packetOffset,
                                   payload.data() + payload.size(), &res.value)) {
      r.Load({pos.packetIx, static_cast<uint32_t>(e - payload.data())});
      return res;
    }
  }
  auto b = r.ReadByte();
  if (b.err) {
    res.err = b.err;
    return res;
  }
  bool neg = false;
  if (b.b == '-') {
    neg = true;
    b = r.ReadByte();
    if (b.err) {
      res.err = b.err;
      return res;
    }
  }
  if (b.b == '\r') {
    res.err = ErrEmptyInt();
    return res;
  }
  uint64_t v = 0;  // unsigned: overflow wraps instead of being undefined
  while (b.b >= '0' && b.b <= '9') {
    v = v * 10 + (b.b - '0');
    b = r.ReadByte();
    if (b.err) {
      res.err = b.err;
      return res;
    }
  }
  if (b.b != '\r') {
    res.err = ErrCorruptInt();
    return res;
  }
  b = r.ReadByte();
  if (b.err) {
    res.err = b.err;
    return res;
  }
  if (b.b != '\n') {
    res.err = ErrCorruptInt();
    return res;
  }
  res.value = static_cast<int64_t>(neg ? 0 - v : v);
  return res;
}

void RedisPacket::FormatTo(std::string& out, const FmtSpec& spec) const {
  out += spec.plus ? "{msg:" : "{";
  AppendFormat(out, "%d", static_cast<int>(msg));
  out += spec.plus ? " payload:" : " ";
  switch (msg) {
    case MSG_STRING:
    case MSG_ERROR:
      AppendEscaped(out, text);  // client bytes: never a line of their own
      break;
    case MSG_INTEGER:
      AppendFormat(out, "%d", integer);
      break;
    case MSG_ARRAY:
      out += '[';
      for (size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ' ';
        array[i].FormatTo(out, spec);
      }
      out += ']';
      break;
    default:
      out += "<nil>";
  }
  out += '}';
}

}  // namespace twa::redis
