// The reading side. Everything here comes from a peer: every length is
// checked against what is left, nesting and totals are bounded, and every
// failure is an error value.
//
// A stream is a series of messages, each an unsigned byte count and that
// many bytes. A message holds one type description or one value; the value
// of an interface whose concrete type is new to the stream is split, the
// description arriving in messages of its own in the middle of the value
// (so reading a type sequence may fetch the next message while a value is
// half decoded, as Go's own decoder does).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "gob/gob.h"
#include "gob/internal/wire.h"

namespace twa::gob {

using namespace internal;

namespace {

const Error& errUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxInterfaceName = 1024;

}  // namespace

struct Decoder::Impl {
  ReadFn read;
  Limits lim;

  // Stream bytes read ahead of the current message.
  std::string ahead;
  size_t aheadPos = 0;

  // The current message and how far it has been decoded.
  std::string msg;
  size_t pos = 0;

  // Per Decode call.
  size_t taken = 0;  // message bytes
  size_t elems = 0;  // values built
  Error err;

  std::map<int64_t, WireType> types;
  // Wire field index → local field index (-1: skip), per (wire id, local struct).
  std::map<std::pair<int64_t, const Type*>, std::vector<int>> plans;

  bool fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }
  template <class... A>
  bool failf(std::string_view f, const A&... a) {
    return fail(Errorf(f, a...));
  }

  size_t left() const { return msg.size() - pos; }

  // --- the stream ----------------------------------------------------------

  // 1: a byte in *c; 0: end of stream; -1: error (in err).
  int streamByte(uint8_t* c) {
    if (aheadPos == ahead.size()) {
      int r = fill();
      if (r <= 0) return r;
    }
    *c = static_cast<uint8_t>(ahead[aheadPos++]);
    return 1;
  }

  // Reads more of the stream into ahead: >0 bytes, 0 at its end, -1 error.
  int fill() {
    ahead.resize(kReadChunk);
    aheadPos = 0;
    auto [n, e] = read(ahead.data(), ahead.size());
    if (e) {
      ahead.clear();
      fail(e);
      return -1;
    }
    ahead.resize(std::min(n, kReadChunk));
    return n == 0 ? 0 : 1;
  }

  // Appends n stream bytes to dst; false at the end of the stream or on error.
  bool streamRead(std::string& dst, size_t n) {
    while (n > 0) {
      if (aheadPos == ahead.size()) {
        int r = fill();
        if (r < 0) return false;
        if (r == 0) return fail(errUnexpectedEOF());
      }
      size_t k = std::min(n, ahead.size() - aheadPos);
      dst.append(ahead, aheadPos, k);
      aheadPos += k;
      n -= k;
    }
    return true;
  }

  // Reads the next message into msg. atBoundary: the stream may end cleanly here.
  bool recvMessage(bool atBoundary) {
    uint8_t c;
    int r = streamByte(&c);
    if (r < 0) return false;
    if (r == 0) return fail(atBoundary ? ErrEOF() : errUnexpectedEOF());
    uint64_t n = c;
    if (c > 0x7f) {
      int width = -static_cast<int8_t>(c);
      if (width > 8) return fail(Error("gob: invalid message length"));
      std::string raw;
      if (!streamRead(raw, static_cast<size_t>(width))) return false;
      n = 0;
      for (char b : raw) n = n << 8 | static_cast<uint8_t>(b);
    }
    if (n == 0) return fail(Error("gob: empty message"));
    if (n > lim.maxBytes - taken)
      return failf("gob: message of %d bytes is beyond the limit of %d bytes per value", n,
                   lim.maxBytes);
    taken += n;
    msg.clear();
    pos = 0;
    return streamRead(msg, static_cast<size_t>(n));
  }

  // --- the current message --------------------------------------------------

  bool truncated() { return fail(Error("gob: value runs past the end of its message")); }

  bool readUint(uint64_t* x) {
    if (pos >= msg.size()) return truncated();
    uint8_t b = static_cast<uint8_t>(msg[pos++]);
    if (b <= 0x7f) {
      *x = b;
      return true;
    }
    int n = -static_cast<int8_t>(b);
    if (n > 8) return fail(Error("gob: encoded unsigned integer out of range"));
    if (left() < static_cast<size_t>(n)) return truncated();
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(msg[pos++]);
    *x = v;
    return true;
  }

  bool readInt(int64_t* x) {
    uint64_t u = 0;
    if (!readUint(&u)) return false;
    *x = (u & 1) ? ~static_cast<int64_t>(u >> 1) : static_cast<int64_t>(u >> 1);
    return true;
  }

  // A byte count that must fit in what is left of the message.
  bool readLen(size_t* n) {
    uint64_t u = 0;
    if (!readUint(&u)) return false;
    if (u > left()) return failf("gob: length %d is beyond the %d bytes left", u, left());
    *n = static_cast<size_t>(u);
    return true;
  }

  bool count(size_t n) {
    if (n > lim.maxElems - elems)
      return failf("gob: more than %d values in one value", lim.maxElems);
    elems += n;
    return true;
  }

  // --- types -----------------------------------------------------------------

  const WireType* wire(int64_t id) {
    if (const WireType* w = BootstrapWireType(id)) return w;
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }

  std::string remoteName(int64_t id) {
    if (const Type* b = BasicTypeOf(id)) return std::string(KindName(b->kind));
    if (const WireType* w = wire(id)) return Quote(w->name);
    return Format("unknown type id %d", id);
  }

  static std::string localName(const Type& t) {
    return t.name.empty() ? std::string(KindName(t.kind)) : t.name;
  }

  // Whether values of wire type id decode into local type t (struct fields
  // are matched when a value arrives).
  bool compatible(const Type& t, int64_t id) {
    if (int64_t b = BasicId(t.kind)) return b == id;
    const WireType* w = wire(id);
    if (w == nullptr) return false;
    switch (t.kind) {
      case Kind::Array:
        return w->k == WireType::K::Array && w->len == t.len && compatible(*t.elem, w->elem);
      case Kind::Slice:
        return w->k == WireType::K::Slice && compatible(*t.elem, w->elem);
      case Kind::Map:
        return w->k == WireType::K::Map && compatible(*t.key, w->key) &&
               compatible(*t.elem, w->elem);
      default:
        return w->k == WireType::K::Struct;
    }
  }

  const std::vector<int>* plan(int64_t id, const WireType& w, const Type& t) {
    auto key = std::make_pair(id, &t);
    if (auto it = plans.find(key); it != plans.end()) return &it->second;
    std::vector<int> p(w.fields.size(), -1);
    size_t matched = 0;
    for (size_t j = 0; j < w.fields.size(); ++j) {
      for (size_t i = 0; i < t.fields.size(); ++i) {
        if (t.fields[i].name != w.fields[j].name) continue;
        if (!compatible(*t.fields[i].type, w.fields[j].id)) {
          failf("gob: wrong type (%s) for received field %s.%s", localName(*t.fields[i].type),
                Quote(w.name), Quote(w.fields[j].name));
          return nullptr;
        }
        p[j] = static_cast<int>(i);
        ++matched;
        break;
      }
    }
    if (matched == 0 && !t.fields.empty() && !w.fields.empty()) {
      failf("gob: type mismatch: no fields matched compiling decoder for %s", Quote(w.name));
      return nullptr;
    }
    return &plans.emplace(key, std::move(p)).first->second;
  }

  bool recvType(int64_t id) {
    if (id < kFirstUserId || id > kMaxTypeId) return failf("gob: invalid type id %d", id);
    if (types.count(id)) return fail(Error("gob: duplicate type received"));
    if (types.size() >= lim.maxTypes)
      return failf("gob: more than %d types in one stream", lim.maxTypes);
    Value v;
    if (!decodeStruct(kWireTypeId, Desc().wire, &v, 0)) return false;
    WireType w;
    std::string why;
    if (!FromValue(v, &w, &why)) return fail(Error(why));
    types.emplace(id, std::move(w));
    return true;
  }

  // Type descriptions up to the id of the value that follows them. Inside
  // an interface, each description but the last is followed by the byte
  // count of the next one.
  bool typeSequence(bool inInterface, int64_t* id) {
    bool first = true;
    for (;;) {
      if (pos >= msg.size() && !recvMessage(first && !inInterface)) return false;
      int64_t v = 0;
      if (!readInt(&v)) return false;
      if (v >= 0) {
        *id = v;
        return true;
      }
      if (v == std::numeric_limits<int64_t>::min()) return fail(Error("gob: invalid type id"));
      if (!recvType(-v)) return false;
      if (pos < msg.size()) {
        if (!inInterface) return fail(Error("gob: extra data in buffer"));
        uint64_t skipCount = 0;
        if (!readUint(&skipCount)) return false;
      }
      first = false;
    }
  }

  // --- values ---------------------------------------------------------------

  bool deep(int depth) {
    if (depth > lim.maxDepth) return fail(Error("gob: value nested too deeply"));
    return true;
  }

  bool decodeFloat(const Type& t, double* f) {
    uint64_t u = 0;
    if (!readUint(&u)) return false;
    *f = FloatFromBits(u);
    if (t.bits == 32 && std::isfinite(*f) && std::fabs(*f) > std::numeric_limits<float>::max())
      return failf("gob: value out of range for float32: %v", *f);
    return true;
  }

  bool decodeValue(int64_t id, const Type& t, Value* out, int depth) {
    if (!deep(depth)) return false;
    out->kind = t.kind;
    out->nil = false;
    switch (t.kind) {
      case Kind::Bool: {
        uint64_t u = 0;
        if (!readUint(&u)) return false;
        out->u = u != 0 ? 1 : 0;
        return true;
      }
      case Kind::Int: {
        if (!readInt(&out->i)) return false;
        if (t.bits < 64) {
          int64_t lim = int64_t{1} << (t.bits - 1);
          if (out->i < -lim || out->i >= lim)
            return failf("gob: value out of range for int%d: %d", t.bits, out->i);
        }
        return true;
      }
      case Kind::Uint: {
        if (!readUint(&out->u)) return false;
        if (t.bits < 64 && out->u >> t.bits != 0)
          return failf("gob: value out of range for uint%d: %d", t.bits, out->u);
        return true;
      }
      case Kind::Float:
        return decodeFloat(t, &out->f);
      case Kind::Complex:
        return decodeFloat(t, &out->f) && decodeFloat(t, &out->imag);
      case Kind::Bytes:
      case Kind::String: {
        size_t n = 0;
        if (!readLen(&n)) return false;
        out->s.assign(msg, pos, n);
        pos += n;
        return true;
      }
      case Kind::Interface:
        return interfaceValue(out, depth);
      case Kind::Array:
      case Kind::Slice: {
        const WireType* w = wire(id);
        uint64_t n = 0;
        if (!readUint(&n)) return false;
        if (t.kind == Kind::Array && n != t.len)
          return failf("gob: %d elements for an array of %d", n, t.len);
        out->elems.clear();
        // Each element takes at least one byte; interfaces may bring more
        // messages, so the count is not checked against this one.
        out->elems.reserve(static_cast<size_t>(std::min<uint64_t>(n, left())));
        for (uint64_t k = 0; k < n; ++k) {
          if (!count(1)) return false;
          out->elems.emplace_back();
          if (!decodeValue(w->elem, *t.elem, &out->elems.back(), depth + 1)) return false;
        }
        return true;
      }
      case Kind::Map: {
        const WireType* w = wire(id);
        uint64_t n = 0;
        if (!readUint(&n)) return false;
        out->elems.clear();
        for (uint64_t k = 0; k < n; ++k) {
          if (!count(2)) return false;
          out->elems.emplace_back();
          if (!decodeValue(w->key, *t.key, &out->elems.back(), depth + 1)) return false;
          out->elems.emplace_back();
          if (!decodeValue(w->elem, *t.elem, &out->elems.back(), depth + 1)) return false;
        }
        return true;
      }
      case Kind::Struct:
        return decodeStruct(id, t, out, depth);
    }
    return false;
  }

  // Moves *field to the next field a struct value carries: 1, or 0 at the
  // end of the value, or -1 on an error.
  int nextField(const WireType& w, int64_t* field) {
    uint64_t delta = 0;
    if (!readUint(&delta)) return -1;
    if (delta == 0) return 0;
    if (delta > static_cast<uint64_t>(static_cast<int64_t>(w.fields.size()) - 1 - *field)) {
      fail(Error("gob: bad data: field numbers out of bounds"));
      return -1;
    }
    *field += static_cast<int64_t>(delta);
    return 1;
  }

  bool decodeStruct(int64_t id, const Type& t, Value* out, int depth) {
    if (!deep(depth)) return false;
    const WireType* w = wire(id);
    const std::vector<int>* p = plan(id, *w, t);
    if (p == nullptr) return false;
    if (!count(t.fields.size())) return false;
    out->kind = Kind::Struct;
    out->nil = false;
    out->elems.clear();
    for (const Field& f : t.fields) out->elems.push_back(Zero(*f.type));
    int64_t field = -1;
    for (;;) {
      int r = nextField(*w, &field);
      if (r <= 0) return r == 0;
      int64_t fid = w->fields[static_cast<size_t>(field)].id;
      int li = (*p)[static_cast<size_t>(field)];
      bool ok = li < 0 ? skip(fid, depth + 1)
                       : decodeValue(fid, *t.fields[static_cast<size_t>(li)].type,
                                     &out->elems[static_cast<size_t>(li)], depth + 1);
      if (!ok) return false;
    }
  }

  // Name, type sequence and framed value of an interface. With out, the
  // concrete value (of a predefined type) is decoded; without, skipped. The
  // byte count before the value is not trusted for skipping: the
  // descriptions of interfaces nested in the value sit inside it and are not
  // counted, so the value is walked instead.
  bool interfaceValue(Value* out, int depth) {
    uint64_t n = 0;
    if (!readUint(&n)) return false;
    if (n > left()) return failf("gob: invalid type name length %d: exceeds input size", n);
    if (n == 0) {
      if (out) out->nil = true;
      return true;
    }
    if (n > kMaxInterfaceName) return failf("gob: name too long (%d bytes)", n);
    std::string name = msg.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    int64_t cid = 0;
    uint64_t byteCount = 0;
    if (!typeSequence(true, &cid) || !readUint(&byteCount)) return false;
    const WireType* w = wire(cid);
    const Type* ct = BasicTypeOf(cid);
    if (out != nullptr && (ct == nullptr || cid == kInterfaceId))
      return failf("gob: cannot decode interface value of type %s (%s)", Quote(name),
                   remoteName(cid));
    if (out == nullptr && w != nullptr && w->k == WireType::K::Struct) return skip(cid, depth + 1);
    // Anything but a struct travels as the one field of an unnamed struct.
    uint64_t delta = 0;
    if (!readUint(&delta)) return false;
    if (delta != 0) return fail(Error("gob: corrupted data: non-zero delta for singleton"));
    if (out == nullptr) return skip(cid, depth + 1);
    out->s = std::move(name);
    out->elems.assign(1, Value());
    return count(1) && decodeValue(cid, *ct, &out->elems[0], depth + 1);
  }

  bool skip(int64_t id, int depth) {
    if (!deep(depth)) return false;
    uint64_t u = 0;
    size_t n = 0;
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        return readUint(&u);
      case kComplexId:
        return readUint(&u) && readUint(&u);
      case kBytesId:
      case kStringId:
        if (!readLen(&n)) return false;
        pos += n;
        return true;
      case kInterfaceId:
        return interfaceValue(nullptr, depth);
      default:
        break;
    }
    const WireType* w = wire(id);
    if (w == nullptr) return failf("gob: unknown type id %d", id);
    switch (w->k) {
      case WireType::K::Encoded:
        if (!readLen(&n)) return false;
        pos += n;
        return true;
      case WireType::K::Array:
      case WireType::K::Slice:
        if (!readUint(&u)) return false;
        if (w->k == WireType::K::Array && u != w->len)
          return failf("gob: %d elements for an array of %d", u, w->len);
        // Each element takes at least one byte, so this ends with the data.
        for (uint64_t k = 0; k < u; ++k) {
          if (!skip(w->elem, depth + 1)) return false;
        }
        return true;
      case WireType::K::Map:
        if (!readUint(&u)) return false;
        for (uint64_t k = 0; k < u; ++k) {
          if (!skip(w->key, depth + 1) || !skip(w->elem, depth + 1)) return false;
        }
        return true;
      case WireType::K::Struct: {
        int64_t field = -1;
        for (;;) {
          int r = nextField(*w, &field);
          if (r <= 0) return r == 0;
          if (!skip(w->fields[static_cast<size_t>(field)].id, depth + 1)) return false;
        }
      }
    }
    return false;
  }

  Error decode(const Type& t, Value* out) {
    // What is left of a message after an error is dropped, as Go does.
    msg.clear();
    pos = 0;
    taken = 0;
    elems = 0;
    err = Error();
    int64_t id = 0;
    if (!typeSequence(false, &id)) return err;
    const WireType* w = wire(id);
    bool remoteStruct = w != nullptr && w->k == WireType::K::Struct;
    if ((t.kind == Kind::Struct) != remoteStruct || !compatible(t, id)) {
      return Errorf("gob: decoding into local type %s, received remote type %s", localName(t),
                    remoteName(id));
    }
    Value v;
    if (remoteStruct) {
      if (!decodeStruct(id, t, &v, 0)) return err;
    } else {
      uint64_t delta = 0;
      if (!readUint(&delta)) return err;
      if (delta != 0) return Error("gob: corrupted data: non-zero delta for singleton");
      if (!decodeValue(id, t, &v, 0)) return err;
    }
    *out = std::move(v);
    return {};
  }
};

Decoder::Decoder(ReadFn read, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->read = std::move(read);
  impl_->lim = limits;
}

Decoder::~Decoder() = default;

Error Decoder::Decode(const Type& t, Value* out) { return impl_->decode(t, out); }

std::pair<std::vector<Value>, Error> DecodeAll(std::string_view stream, const Type& t,
                                               Limits limits) {
  size_t at = 0;
  Decoder d(
      [&](char* p, size_t n) -> std::pair<size_t, Error> {
        size_t k = std::min(n, stream.size() - at);
        std::copy_n(stream.data() + at, k, p);
        at += k;
        return {k, Error()};
      },
      limits);
  std::vector<Value> values;
  for (;;) {
    Value v;
    Error e = d.Decode(t, &v);
    if (e.Is(ErrEOF())) return {std::move(values), Error()};
    if (e) return {std::move(values), e};
    values.push_back(std::move(v));
  }
}

}  // namespace twa::gob
