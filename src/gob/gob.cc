/*
 * Builds the run-time types and values of a gob stream and turns type descriptions into the
 * records that travel, and back. A local Type becomes a WireType in Describe and then, in ToValue,
 * a Value laid out like Desc().wire; FromValue goes the other way and checks ids and array lengths
 * as it does. The Append functions write integers and floats onto a byte string. Predefined types,
 * description types and the bootstrap table are function-local statics, made on first use and then
 * shared by address, because types point at one another and descId tells them apart by address.
 */
#include "gob/gob.h"

#include <bit>
#include <cstring>
#include <map>

#include "base/fault.h"
#include "gob/internal/wire.h"

namespace twa::gob {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Float:
      return "float";
    case Kind::Complex:
      return "complex";
    case Kind::Bytes:
      return "bytes";
    case Kind::String:
      return "string";
    case Kind::Interface:
      return "interface";
    case Kind::Array:
      return "array";
    case Kind::Slice:
      return "slice";
    case Kind::Map:
      return "map";
    case Kind::Struct:
      return "struct";
  }
  // Reached only when k holds a number outside the enum, since the switch has a case for each
  // named kind.
  return "?";
}

namespace {

Type basic(Kind k, int bits = 64) {
  Type t;
  t.kind = k;
  t.bits = bits;
  return t;
}

// Returns a reference to a static, so the same kind and width give the same address on each call
// and composite types can keep a pointer to it. Any kind other than Float or Int is looked up in
// the unsigned table.
const Type& sized(Kind k, int bits) {
  static const Type i8 = basic(Kind::Int, 8), i16 = basic(Kind::Int, 16),
                    i32 = basic(Kind::Int, 32), i64 = basic(Kind::Int, 64);
  static const Type u8 = basic(Kind::Uint, 8), u16 = basic(Kind::Uint, 16),
                    u32 = basic(Kind::Uint, 32), u64 = basic(Kind::Uint, 64);
  static const Type f32 = basic(Kind::Float, 32), f64 = basic(Kind::Float, 64);
  if (k == Kind::Float) {
    if (bits == 32) return f32;
    if (bits == 64) return f64;
  } else {
    const Type* const* set = nullptr;
    static const Type* const ints[] = {&i8, &i16, &i32, &i64};
    static const Type* const uints[] = {&u8, &u16, &u32, &u64};
    set = k == Kind::Int ? ints : uints;
    switch (bits) {
      case 8:
        return *set[0];
      case 16:
        return *set[1];
      case 32:
        return *set[2];
      case 64:
        return *set[3];
      default:
        break;
    }
  }
  // Both branches fall through to here for a width they do not list: a 16-bit float as well as a
  // 24-bit integer.
  Panicf("gob: no %d-bit %s type", bits, KindName(k));
}

}  // namespace

// The Field entries are moved in with their type pointers as they are, so the types they point to
// have to stay in place while this one is used.
Type StructType(std::string name, std::vector<Field> fields) {
  Type t;
  t.kind = Kind::Struct;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}

// Keeps the address of elem, not a copy. Passing a temporary would leave the pointer dangling once
// the call's full expression ends.
Type ArrayType(std::string name, const Type& elem, uint64_t len) {
  Type t;
  t.kind = Kind::Array;
  t.name = std::move(name);
  t.elem = &elem;
  t.len = len;
  return t;
}

Type SliceType(std::string name, const Type& elem) {
  Type t;
  t.kind = Kind::Slice;
  t.name = std::move(name);
  t.elem = &elem;
  return t;
}

Type MapType(std::string name, const Type& key, const Type& elem) {
  Type t;
  t.kind = Kind::Map;
  t.name = std::move(name);
  t.key = &key;
  t.elem = &elem;
  return t;
}

const Type& BoolType() {
  static const Type t = basic(Kind::Bool);
  return t;
}
const Type& IntType(int bits) { return sized(Kind::Int, bits); }
const Type& UintType(int bits) { return sized(Kind::Uint, bits); }
const Type& FloatType(int bits) { return sized(Kind::Float, bits); }
const Type& ComplexType() {
  static const Type t = basic(Kind::Complex);
  return t;
}
const Type& BytesType() {
  static const Type t = basic(Kind::Bytes);
  return t;
}
const Type& StringType() {
  static const Type t = basic(Kind::String);
  return t;
}
const Type& InterfaceType() {
  static const Type t = basic(Kind::Interface);
  return t;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.u = b ? 1 : 0;
  return v;
}
Value Value::Int(int64_t x) {
  Value v;
  v.kind = Kind::Int;
  v.i = x;
  return v;
}
Value Value::Uint(uint64_t x) {
  Value v;
  v.kind = Kind::Uint;
  v.u = x;
  return v;
}
Value Value::Float(double x) {
  Value v;
  v.kind = Kind::Float;
  v.f = x;
  return v;
}
Value Value::Complex(double re, double im) {
  Value v;
  v.kind = Kind::Complex;
  v.f = re;
  v.imag = im;
  return v;
}
Value Value::String(std::string x) {
  Value v;
  v.kind = Kind::String;
  v.s = std::move(x);
  return v;
}
Value Value::Bytes(std::string x) {
  Value v;
  v.kind = Kind::Bytes;
  v.s = std::move(x);
  return v;
}
// The concrete value becomes the single entry of elems, and s holds its type name rather than
// string data.
Value Value::Interface(std::string name, Value concrete) {
  Value v;
  v.kind = Kind::Interface;
  v.s = std::move(name);
  v.elems.push_back(std::move(concrete));
  return v;
}
Value Value::NilInterface() {
  Value v;
  v.kind = Kind::Interface;
  v.nil = true;
  return v;
}
namespace {

// Neither the number of elements nor their kinds are checked here; a Value does not know its Type,
// so a mismatch can only show where the two are used together.
Value composite(Kind k, std::vector<Value> elems) {
  Value v;
  v.kind = k;
  v.elems = std::move(elems);
  return v;
}

}  // namespace

Value Value::Array(std::vector<Value> e) { return composite(Kind::Array, std::move(e)); }
Value Value::Slice(std::vector<Value> e) { return composite(Kind::Slice, std::move(e)); }
Value Value::Map(std::vector<Value> kv) { return composite(Kind::Map, std::move(kv)); }
Value Value::Struct(std::vector<Value> fields) {
  return composite(Kind::Struct, std::move(fields));
}
Value Value::NilStruct() {
  Value v;
  v.kind = Kind::Struct;
  v.nil = true;
  return v;
}

Value Zero(const Type& t) {
  Value v;
  v.kind = t.kind;
  // Nil ends the recursion at structs: their fields are not filled in, and elems stays empty. An
  // array of three structs therefore becomes three nil structs, and code that reads fields by
  // index must test nil first.
  v.nil = t.kind == Kind::Struct || t.kind == Kind::Interface;
  // An array always has its length; a stream that leaves one out means
  // all zeros, as Go decodes it.
  if (t.kind == Kind::Array) v.elems.assign(static_cast<size_t>(t.len), Zero(*t.elem));
  return v;
}

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

namespace internal {

// The width plays no part: 8-bit and 64-bit ints share kIntId. Composite kinds give 0, which
// validId does not accept as a reference.
int64_t BasicId(Kind k) {
  switch (k) {
    case Kind::Bool:
      return kBoolId;
    case Kind::Int:
      return kIntId;
    case Kind::Uint:
      return kUintId;
    case Kind::Float:
      return kFloatId;
    case Kind::Bytes:
      return kBytesId;
    case Kind::String:
      return kStringId;
    case Kind::Complex:
      return kComplexId;
    case Kind::Interface:
      return kInterfaceId;
    default:
      return 0;
  }
}

// Numeric ids map to the 64-bit types, the widest, because an id carries no width. A 32-bit int
// sent through BasicId thus comes back from here as a 64-bit one.
const Type* BasicTypeOf(int64_t id) {
  switch (id) {
    case kBoolId:
      return &BoolType();
    case kIntId:
      return &IntType();
    case kUintId:
      return &UintType();
    case kFloatId:
      return &FloatType();
    case kBytesId:
      return &BytesType();
    case kStringId:
      return &StringType();
    case kComplexId:
      return &ComplexType();
    case kInterfaceId:
      return &InterfaceType();
    default:
      return nullptr;
  }
}

const DescTypes& Desc() {
  // Allocated once and never freed, so the types remain valid even during static destruction. The
  // members hold pointers to each other, such as &d->common; a copy of the struct would still
  // point into this one.
  static const DescTypes* d = [] {
    auto* d = new DescTypes;
    const Type* str = &StringType();
    const Type* id = &IntType(32);
    d->common = StructType("CommonType", {{"Name", str}, {"Id", id}});
    d->field = StructType("fieldType", {{"Name", str}, {"Id", id}});
    d->fieldSlice = SliceType("[]*gob.fieldType", d->field);
    d->array =
        StructType("arrayType", {{"CommonType", &d->common}, {"Elem", id}, {"Len", &IntType()}});
    d->slice = StructType("sliceType", {{"CommonType", &d->common}, {"Elem", id}});
    d->strct = StructType("structType", {{"CommonType", &d->common}, {"Field", &d->fieldSlice}});
    d->map = StructType("mapType", {{"CommonType", &d->common}, {"Key", id}, {"Elem", id}});
    d->gobEncoder = StructType("gobEncoderType", {{"CommonType", &d->common}});
    // The order of these seven fields is a contract: ToValue fills and FromValue reads them by
    // position, with ArrayT at 0, SliceT at 1, StructT at 2, MapT at 3 and the three encoder kinds
    // at 4 to 6.
    d->wire = StructType("wireType", {{"ArrayT", &d->array},
                                      {"SliceT", &d->slice},
                                      {"StructT", &d->strct},
                                      {"MapT", &d->map},
                                      {"GobEncoderT", &d->gobEncoder},
                                      {"BinaryMarshalerT", &d->gobEncoder},
                                      {"TextMarshalerT", &d->gobEncoder}});
    return d;
  }();
  return *d;
}

namespace {

// Compares addresses, not names or shapes, so it recognises only the objects inside Desc() and not
// copies of them. Their string and integer fields match none of these and take the id of their
// kind.
int64_t descId(const Type& t) {
  const DescTypes& d = Desc();
  if (&t == &d.wire) return kWireTypeId;
  if (&t == &d.array) return kArrayTypeId;
  if (&t == &d.common) return kCommonTypeId;
  if (&t == &d.slice) return kSliceTypeId;
  if (&t == &d.strct) return kStructTypeId;
  if (&t == &d.field) return kFieldTypeId;
  if (&t == &d.fieldSlice) return kFieldSliceId;
  if (&t == &d.map) return kMapTypeId;
  if (&t == &d.gobEncoder) return kGobEncoderTypeId;
  return BasicId(t.kind);
}

}  // namespace

const WireType* BootstrapWireType(int64_t id) {
  // Built on the first call and not changed afterwards, so the pointers handed out stay valid. As
  // an example, the entry for kStructTypeId has two fields: CommonType with id 18 and Field with
  // id 22.
  static const std::map<int64_t, WireType>* table = [] {
    auto* m = new std::map<int64_t, WireType>;
    const DescTypes& d = Desc();
    for (const Type* t : {&d.wire, &d.array, &d.common, &d.slice, &d.strct, &d.field, &d.fieldSlice,
                          &d.map, &d.gobEncoder}) {
      int64_t id = descId(*t);
      (*m)[id] = Describe(*t, id, descId);
    }
    return m;
  }();
  auto it = table->find(id);
  return it == table->end() ? nullptr : &it->second;
}

// Asks idOf only for the types directly below t and does not descend into them, so describing
// those is up to the caller.
WireType Describe(const Type& t, int64_t id, const std::function<int64_t(const Type&)>& idOf) {
  WireType w;
  w.name = t.name;
  w.id = id;
  switch (t.kind) {
    case Kind::Array:
      w.k = WireType::K::Array;
      w.elem = idOf(*t.elem);
      w.len = t.len;
      break;
    case Kind::Slice:
      w.k = WireType::K::Slice;
      w.elem = idOf(*t.elem);
      break;
    case Kind::Map:
      w.k = WireType::K::Map;
      w.key = idOf(*t.key);
      w.elem = idOf(*t.elem);
      break;
    // A predefined kind would also land here and come out as a struct without fields, so t must be
    // composite.
    default:
      w.k = WireType::K::Struct;
      for (const Field& f : t.fields) w.fields.push_back({f.name, idOf(*f.type)});
      break;
  }
  return w;
}

// Exactly one of the seven slots is set and the rest stay nil, which is the condition FromValue
// checks. A slice of ints with id 65 gives slot 1 holding its common part, with id 65, and element
// id 2.
Value ToValue(const WireType& w) {
  Value common = Value::Struct({Value::String(w.name), Value::Int(w.id)});
  std::vector<Value> kinds(7, Value::NilStruct());
  switch (w.k) {
    case WireType::K::Array:
      kinds[0] = Value::Struct(
          {std::move(common), Value::Int(w.elem), Value::Int(static_cast<int64_t>(w.len))});
      break;
    case WireType::K::Slice:
      kinds[1] = Value::Struct({std::move(common), Value::Int(w.elem)});
      break;
    case WireType::K::Struct: {
      std::vector<Value> fields;
      for (const WireField& f : w.fields)
        fields.push_back(Value::Struct({Value::String(f.name), Value::Int(f.id)}));
      kinds[2] = Value::Struct({std::move(common), Value::Slice(std::move(fields))});
      break;
    }
    case WireType::K::Map:
      kinds[3] = Value::Struct({std::move(common), Value::Int(w.key), Value::Int(w.elem)});
      break;
    // Encoded covers three wire slots but is written to slot 4 alone; a description read from slot
    // 5 or 6 does not remember which it was.
    case WireType::K::Encoded:
      kinds[4] = Value::Struct({std::move(common)});
      break;
  }
  return Value::Struct(std::move(kinds));
}

namespace {

void common(const Value& c, WireType* w) {
  // A nil common part has no elems to index; name and id then keep what w already held, the empty
  // defaults for a new WireType.
  if (c.nil) return;
  w->name = c.elems[0].s;
  w->id = c.elems[1].i;
}

// Zero is excluded because an id left out of the stream decodes as zero.
bool validId(int64_t id) { return id > 0 && id <= kMaxTypeId; }

}  // namespace

// Fields are appended to w and nothing is reset, so w should be newly constructed. After a false
// return it may be partly filled; only why is meaningful then. Positions are read directly, so v
// must have been decoded as Desc().wire.
bool FromValue(const Value& v, WireType* w, std::string* why) {
  int set = 0;
  for (const Value& e : v.elems) set += e.nil ? 0 : 1;
  // A nil description has no elems, counts 0 and is refused here, so the search below always finds
  // its slot.
  if (set != 1) {
    *why = "gob: type description is not exactly one kind of type";
    return false;
  }
  const Value* k = nullptr;
  size_t which = 0;
  for (; which < v.elems.size(); ++which) {
    if (!v.elems[which].nil) {
      k = &v.elems[which];
      break;
    }
  }
  common(k->elems[0], w);
  switch (which) {
    case 0:
      w->k = WireType::K::Array;
      w->elem = k->elems[1].i;
      // Checked before the cast, which would turn -1 into 2^64 - 1.
      if (k->elems[2].i < 0) {
        *why = "gob: negative array length in type description";
        return false;
      }
      w->len = static_cast<uint64_t>(k->elems[2].i);
      break;
    case 1:
      w->k = WireType::K::Slice;
      w->elem = k->elems[1].i;
      break;
    case 2:
      w->k = WireType::K::Struct;
      for (const Value& f : k->elems[1].elems) {
        if (!validId(f.elems[1].i)) {
          *why = "gob: invalid field type id in type description";
          return false;
        }
        w->fields.push_back({f.elems[0].s, f.elems[1].i});
      }
      // Structs have no element type: w->elem is still 0 and would fail the shared check at the
      // end. The Encoded case returns early for the same reason.
      return true;
    case 3:
      w->k = WireType::K::Map;
      w->key = k->elems[1].i;
      w->elem = k->elems[2].i;
      // Only the key is checked here; the map's element id goes through the check shared with
      // arrays and slices.
      if (!validId(w->key)) {
        *why = "gob: invalid key type id in type description";
        return false;
      }
      break;
    default:
      w->k = WireType::K::Encoded;
      return true;
  }
  if (!validId(w->elem)) {
    *why = "gob: invalid element type id in type description";
    return false;
  }
  return true;
}

// Values below 0x80 take one byte. Larger ones are a byte holding the negated byte count, then the
// significant bytes, highest first: 256 needs two bytes, so it becomes FE 01 00.
void AppendUint(std::string& b, uint64_t x) {
  if (x < 0x80) {
    b.push_back(static_cast<char>(x));
    return;
  }
  char tmp[8];
  int n = 0;
  while (x != 0) {
    // Fills tmp from the end, lowest byte first, so the last n bytes are already in big-endian
    // order. Eight bytes suffice for any uint64_t.
    tmp[7 - n] = static_cast<char>(x & 0xff);
    x >>= 8;
    ++n;
  }
  b.push_back(static_cast<char>(-n));
  b.append(tmp + 8 - n, static_cast<size_t>(n));
}

void AppendInt(std::string& b, int64_t x) {
  // The sign moves to the lowest bit, so small negative numbers stay short: 3 becomes 6, and -3
  // becomes 5 (~-3 is 2, shifted to 4, plus 1). Complementing instead of negating lets INT64_MIN
  // through without overflow.
  uint64_t u = x < 0 ? (~static_cast<uint64_t>(x) << 1) | 1 : static_cast<uint64_t>(x) << 1;
  AppendUint(b, u);
}

// The float's bits byte-reversed, so that the exponent goes first and
// typical values end in zero bytes that the integer form drops.
void AppendFloat(std::string& b, double f) {
  // For 1.0 the bits are 3FF0000000000000; reversed they are the number F03F, sent as the three
  // bytes FE F0 3F.
  AppendUint(b, __builtin_bswap64(std::bit_cast<uint64_t>(f)));
}

// Undoes AppendFloat's reversal, as swapping twice restores the bits; x is the integer already
// read, not raw bytes.
double FloatFromBits(uint64_t reversed) {
  return std::bit_cast<double>(__builtin_bswap64(reversed));
}

}  // namespace internal

}  // namespace twa::gob
