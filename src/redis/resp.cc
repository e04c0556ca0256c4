#include "redis/resp.h"

#include <cstring>
#include <span>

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

constexpr uint8_t kCRLF[2] = {'\r', '\n'};

bool IsEOF(const Error& e) { return e.Is(sniffer::ErrEOF()); }

std::span<uint8_t> Bytes(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Parses the message whose type byte `first` has just been read.
RedisMsgType parseBody(sniffer::TcpReader& r, int depth, uint8_t first,
                       const sniffer::Offset& start, RedisPacket* out) {
  switch (first) {
    case '\r': {
      auto b = r.ReadByte();
      if (b.err) return MSG_EOF;
      return b.b == '\n' ? MSG_EMPTY_LINE : MSG_CORRUPT;
    }
    case '$': {
      auto n = readInt(r);
      if (n.err) return IsEOF(n.err) ? MSG_EOF : MSG_CORRUPT;
      if (n.value < 0 || n.value > kMaxBulkLen) return MSG_CORRUPT;
      const size_t want = static_cast<size_t>(n.value) + 2;
      // Storage only for a body that is all there: an incomplete message is
      // parsed again from its start at every call until it is complete.
      if (want > out->text.capacity() && r.RemainingBytes() < want) return MSG_EOF;
      // Read the body and its CR LF in one exact-length read.
      out->text.resize(want);
      auto rd = r.Read(Bytes(out->text));
      if (rd.err) return MSG_EOF;
      if (out->text[n.value] != '\r' || out->text[n.value + 1] != '\n') return MSG_CORRUPT;
      out->text.resize(static_cast<size_t>(n.value));
      return MSG_STRING;
    }
    case '*': {
      auto n = readInt(r);
      if (n.err) return IsEOF(n.err) ? MSG_EOF : MSG_CORRUPT;
      if (n.value < -1) return MSG_CORRUPT;
      // No reserve(n): the count comes from the wire and has no upper bound.
      size_t stored = 0;
      for (int64_t i = 0; i < n.value; ++i) {
        if (stored == out->array.size()) out->array.emplace_back();
        RedisPacket* el = &out->array[stored];
        RedisMsgType k = getMsg(r, depth + 1, el);
        if (k <= MSG_EOF) {
          out->array.resize(stored);
          return k;
        }
        if (k != MSG_EMPTY_LINE) ++stored;
      }
      out->array.resize(stored);
      return MSG_ARRAY;
    }
    case '+':
    case '-': {
      if (r.ReadMultiBytesStrippedTo(kCRLF, &out->text)) return MSG_EOF;
      return first == '+' ? MSG_STRING : MSG_ERROR;
    }
    case ':': {
      auto n = readInt(r);
      if (n.err) return IsEOF(n.err) ? MSG_EOF : MSG_CORRUPT;
      out->integer = n.value;
      return MSG_INTEGER;
    }
    default:
      if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
        // An inline command: the whole line, its first letter included.
        r.Load(start);
        if (r.ReadMultiBytesStrippedTo(kCRLF, &out->text)) return MSG_EOF;
        return MSG_STRING;
      }
      return MSG_CORRUPT;
  }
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

}  // namespace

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

namespace {

// The bytes before the first CR LF; nullptr when there is none.
const uint8_t* flatLine(const uint8_t* p, const uint8_t* end, std::string* text) {
  for (const uint8_t* q = p; q < end;) {
    const auto* cr = static_cast<const uint8_t*>(std::memchr(q, '\r', end - q));
    if (cr == nullptr || cr + 1 == end) return nullptr;
    if (cr[1] == '\n') {
      text->assign(reinterpret_cast<const char*>(p), cr - p);
      return cr + 2;
    }
    q = cr + 1;
  }
  return nullptr;
}

// getMsg over the bytes [p, end) of one packet, for the common case of a
// well-formed message that lies wholly in them. Returns the end of the
// message, or nullptr: then nothing is decided and the general reader parses
// the message again from its start (incomplete, spread over packets,
// malformed, too deep). Results equal the general reader's.
const uint8_t* parseFlat(const uint8_t* p, const uint8_t* end, int depth, RedisPacket* out) {
  if (depth >= kMaxDepth || p >= end) return nullptr;
  const uint8_t first = *p++;
  switch (first) {
    case '\r':
      if (p == end || *p != '\n') return nullptr;
      out->msg = MSG_EMPTY_LINE;
      return p + 1;
    case '$': {
      int64_t n;
      p = flatInt(p, end, &n);
      if (p == nullptr || n < 0 || n > kMaxBulkLen || end - p < n + 2) return nullptr;
      if (p[n] != '\r' || p[n + 1] != '\n') return nullptr;
      out->text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      out->msg = MSG_STRING;
      return p + n + 2;
    }
    case '*': {
      int64_t n;
      p = flatInt(p, end, &n);
      if (p == nullptr || n < -1) return nullptr;
      size_t stored = 0;
      for (int64_t i = 0; i < n; ++i) {
        // No slot for an element the bytes cannot hold.
        if (p >= end) return nullptr;
        if (stored == out->array.size()) out->array.emplace_back();
        RedisPacket* el = &out->array[stored];
        p = parseFlat(p, end, depth + 1, el);
        if (p == nullptr) return nullptr;
        if (el->msg != MSG_EMPTY_LINE) ++stored;
      }
      out->array.resize(stored);
      out->msg = MSG_ARRAY;
      return p;
    }
    case '+':
    case '-':
      p = flatLine(p, end, &out->text);
      out->msg = first == '+' ? MSG_STRING : MSG_ERROR;
      return p;
    case ':': {
      int64_t n;
      p = flatInt(p, end, &n);
      if (p == nullptr) return nullptr;
      out->integer = n;
      out->msg = MSG_INTEGER;
      return p;
    }
    default:
      if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
        out->msg = MSG_STRING;
        return flatLine(p - 1, end, &out->text);
      }
      return nullptr;
  }
}

}  // namespace

const uint8_t* FlatCommand(const uint8_t* p, const uint8_t* end,
                           std::vector<std::string_view>* words) {
  words->clear();
  if (p >= end || *p != '*') return nullptr;
  uint64_t n;
  p = flatCount(p + 1, end, &n);
  if (p == nullptr || n < 1) return nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    // Every element takes bytes: a count larger than they can hold fails
    // here, with no more views than bytes.
    if (p >= end || *p != '$') return nullptr;
    uint64_t len;
    p = flatCount(p + 1, end, &len);
    if (p == nullptr || len > static_cast<uint64_t>(kMaxBulkLen) ||
        static_cast<uint64_t>(end - p) < len + 2 || p[len] != '\r' || p[len + 1] != '\n') {
      return nullptr;
    }
    words->emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    p += len + 2;
  }
  return p;
}

RedisMsgType getMsg(sniffer::TcpReader& r, int depth, RedisPacket* out) {
  if (depth == 0) {
    const sniffer::Offset pos = r.Pos();
    const auto& pk = r.Stream().packets;
    if (pos.packetIx < pk.size()) {
      const auto& payload = pk[pos.packetIx].Payload;
      const uint8_t* end =
          parseFlat(payload.data() + pos.packetOffset, payload.data() + payload.size(), 0, out);
      if (end != nullptr) {
        r.Load({pos.packetIx, static_cast<uint32_t>(end - payload.data())});
        return out->msg;
      }
    }
  }
  if (depth >= kMaxDepth) {
    out->msg = MSG_CORRUPT;
    return MSG_CORRUPT;
  }
  sniffer::Offset start;
  r.Save(&start);
  RedisMsgType k;
  auto b = r.ReadByte();
  if (b.err) {
    k = MSG_EOF;
  } else {
    k = parseBody(r, depth, b.b, start, out);
  }
  out->msg = k;
  if (k <= MSG_EOF) {
    r.Load(start);
    out->text.clear();
    out->integer = 0;
    out->array.clear();
  }
  return k;
}

void RedisPacket::ShrinkStorage(size_t maxText, size_t maxElements) {
  if (text.capacity() > maxText) std::string().swap(text);
  if (array.capacity() > maxElements) {
    std::vector<RedisPacket>().swap(array);
    return;
  }
  // Called after every command: the elements of an ordinary one (short
  // texts, no nested arrays) are passed over without a call each.
  for (auto& e : array) {
    if (e.text.capacity() > maxText || e.array.capacity() > 0) e.ShrinkStorage(maxText, maxElements);
  }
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
