// The writing side: type descriptions once per stream, then values.
#include <functional>
#include <map>
#include <vector>

#include "gob/gob.h"
#include "gob/internal/wire.h"

namespace twa::gob {

using namespace internal;

namespace {

// Used only in error messages: a type without a name is shown by its kind.
std::string typeName(const Type& t) {
  return t.name.empty() ? std::string(KindName(t.kind)) : t.name;
}

// Go leaves a struct field out when it holds its type's zero value; arrays
// and (non-nil) structs always travel.
bool omitted(const Value& v) {
  // Goes by the value's own kind, so writeStruct compares that with the field's type first. NaN
  // compares unequal to 0 and is therefore sent.
  switch (v.kind) {
    case Kind::Bool:
    case Kind::Uint:
      return v.u == 0;
    case Kind::Int:
      return v.i == 0;
    case Kind::Float:
      return v.f == 0;
    case Kind::Complex:
      return v.f == 0 && v.imag == 0;
    case Kind::Bytes:
    case Kind::String:
      return v.s.empty();
    case Kind::Slice:
    case Kind::Map:
      return v.elems.empty();
    // A non-nil struct whose fields are all zero still travels, as a lone 0 terminator. A nil one
    // is dropped here when it is a field; anywhere else writeStruct rejects it.
    case Kind::Struct:
    case Kind::Interface:
      return v.nil;
    case Kind::Array:
      return false;
  }
  return false;
}

// Holds no state: Write recurses through type and value together and appends to b. An error can
// leave b half written, so callers pass a scratch string and drop it on failure.
class valueWriter {
 public:
  Error Write(const Type& t, const Value& v, std::string& b) {
    // Checked at every level, since the cases below pick the member of v to read by t.kind alone.
    if (v.kind != t.kind)
      return Errorf("gob: %s value given for type %s", KindName(v.kind), typeName(t));
    switch (t.kind) {
      case Kind::Bool:
        AppendUint(b, v.u != 0 ? 1 : 0);
        break;
      case Kind::Int:
        AppendInt(b, v.i);
        break;
      case Kind::Uint:
        AppendUint(b, v.u);
        break;
      case Kind::Float:
        AppendFloat(b, v.f);
        break;
      case Kind::Complex:
        AppendFloat(b, v.f);
        AppendFloat(b, v.imag);
        break;
      case Kind::Bytes:
      case Kind::String:
        AppendUint(b, v.s.size());
        b += v.s;
        break;
      case Kind::Interface:
        return writeInterface(v, b);
      case Kind::Array:
        if (v.elems.size() != t.len)
          return Errorf("gob: %d elements given for array type %s of length %d", v.elems.size(),
                        typeName(t), t.len);
        return writeElems(*t.elem, v.elems, b);
      case Kind::Slice:
        return writeElems(*t.elem, v.elems, b);
      case Kind::Map: {
        if (v.elems.size() % 2 != 0)
          return Errorf("gob: map value for %s without a value for its last key", typeName(t));
        // elems holds keys and values alternately, and the count sent is of pairs: 4 elements give
        // 2.
        AppendUint(b, v.elems.size() / 2);
        for (size_t i = 0; i < v.elems.size(); i += 2) {
          if (Error e = Write(*t.key, v.elems[i], b)) return e;
          if (Error e = Write(*t.elem, v.elems[i + 1], b)) return e;
        }
        break;
      }
      case Kind::Struct:
        return writeStruct(t, v, b);
    }
    return {};
  }

  Error writeStruct(const Type& t, const Value& v, std::string& b) {
    if (v.nil) return Errorf("gob: cannot encode a nil %s", typeName(t));
    if (v.elems.size() != t.fields.size())
      return Errorf("gob: %d fields given for struct type %s of %d", v.elems.size(), typeName(t),
                    t.fields.size());
    // Starting at -1 keeps every field delta at 1 or more, which leaves 0 free to end the struct.
    // With only fields 0 and 2 set, the deltas are 1 and 2, then the closing 0.
    int64_t last = -1;
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const Type& ft = *t.fields[i].type;
      const Value& fv = v.elems[i];
      // Must come before omitted(), or a zero value of the wrong kind would be skipped without an
      // error.
      if (fv.kind != ft.kind)
        return Errorf("gob: %s value given for field %s.%s", KindName(fv.kind), typeName(t),
                      t.fields[i].name);
      if (omitted(fv)) continue;
      AppendUint(b, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
      last = static_cast<int64_t>(i);
      if (Error e = Write(ft, fv, b)) return e;
    }
    AppendUint(b, 0);
    return {};
  }

 private:
  Error writeElems(const Type& et, const std::vector<Value>& elems, std::string& b) {
    // Elements carry no field numbers, so zero values are written out too; leaving one out would
    // shift the rest.
    AppendUint(b, elems.size());
    for (const Value& e : elems) {
      if (Error err = Write(et, e, b)) return err;
    }
    return {};
  }

  // The concrete type's name, its id, then the value framed by its length
  // as a one-field value of its own. Only predefined concrete types are
  // offered, so no description ever sits inside an interface.
  Error writeInterface(const Value& v, std::string& b) {
    // A name length of 0 is the whole encoding of a nil interface.
    if (v.nil) {
      AppendUint(b, 0);
      return {};
    }
    if (v.s.empty() || v.elems.size() != 1)
      return Error("gob: an interface value needs a type name and one concrete value");
    const Value& c = v.elems[0];
    int64_t id = BasicId(c.kind);
    if (id == 0 || id == kInterfaceId)
      return Errorf("gob: cannot encode a %s inside an interface", KindName(c.kind));
    // Built apart because its byte count goes in front of it. The count includes the leading 0
    // delta: a true bool gives the bytes 0 and 1, so the count is 2.
    std::string data;
    AppendUint(data, 0);
    if (Error e = Write(*BasicTypeOf(id), c, data)) return e;
    AppendUint(b, v.s.size());
    b += v.s;
    AppendInt(b, id);
    AppendUint(b, data.size());
    b += data;
    return {};
  }
};

// A body always starts with a type id, so the count is never 0, which the decoder refuses as an
// empty message.
void appendMessage(std::string& out, const std::string& body) {
  AppendUint(out, body.size());
  out += body;
}

}  // namespace

Encoder::Encoder() : nextId_(kFirstEncoderId) {
  // The description records are known to every stream.
  const DescTypes& d = Desc();
  // sent_ is keyed by the address of a Type, not its content. Two equal Type objects get separate
  // ids, and a Type must stay alive and unchanged for as long as the encoder is used with it.
  sent_[&d.wire] = kWireTypeId;
  sent_[&d.array] = kArrayTypeId;
  sent_[&d.common] = kCommonTypeId;
  sent_[&d.slice] = kSliceTypeId;
  sent_[&d.strct] = kStructTypeId;
  sent_[&d.field] = kFieldTypeId;
  sent_[&d.fieldSlice] = kFieldSliceId;
  sent_[&d.map] = kMapTypeId;
  sent_[&d.gobEncoder] = kGobEncoderTypeId;
}

Error Encoder::Encode(const Type& t, const Value& v, std::string* out) {
  // Ids for every composite type reachable from t that this stream has not
  // described yet, assigned outside-in; committed only when all went well.
  std::map<const Type*, int64_t> fresh;
  std::vector<const Type*> order;
  // A working copy, so a failed call uses up no ids.
  int64_t next = nextId_;
  std::function<int64_t(const Type&)> idOf = [&](const Type& x) -> int64_t {
    if (int64_t id = BasicId(x.kind)) return id;
    if (auto it = sent_.find(&x); it != sent_.end()) return it->second;
    if (auto it = fresh.find(&x); it != fresh.end()) return it->second;
    int64_t id = next++;
    // Recorded before descending, so a recursive type ends: for a struct n holding a slice of
    // itself, the slice gets n+1 and its element finds n.
    fresh[&x] = id;
    order.push_back(&x);
    if (x.kind == Kind::Struct) {
      for (const Field& f : x.fields) idOf(*f.type);
    } else {
      if (x.key) idOf(*x.key);
      if (x.elem) idOf(*x.elem);
    }
    return id;
  };
  int64_t id = idOf(t);

  std::string msgs, body;
  valueWriter w;
  for (const Type* x : order) {
    body.clear();
    // The negative sign marks a description; the decoder keeps reading messages until it meets an
    // id that is not negative.
    AppendInt(body, -fresh[x]);
    // idOf has already walked all of t, so these lookups must add nothing to order, which this
    // loop is iterating. A description may name an id whose own description follows later.
    if (Error e = w.writeStruct(Desc().wire, ToValue(Describe(*x, fresh[x], idOf)), body)) return e;
    appendMessage(msgs, body);
  }
  body.clear();
  AppendInt(body, id);
  if (t.kind == Kind::Struct) {
    if (Error e = w.writeStruct(t, v, body)) return e;
  } else {
    // Anything else travels as the one field of an unnamed struct.
    AppendUint(body, 0);
    // Goes through Write, not omitted(), so a top-level zero value is still sent.
    if (Error e = w.Write(t, v, body)) return e;
  }
  appendMessage(msgs, body);

  // Nothing after this point can fail. On an earlier error, out, sent_ and nextId_ are untouched,
  // and the next call describes the same types again.
  for (auto& [x, xid] : fresh) sent_[x] = xid;
  nextId_ = next;
  *out += msgs;
  return {};
}

}  // namespace twa::gob
