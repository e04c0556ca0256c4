// Go's gob record stream: an encoder and a decoder that any Go program using
// the standard encoding/gob package can talk to.
//
// A stream describes every record type once (its name and the names and
// types of its fields) before the first value of that type; values then carry
// only their fields, zero-valued ones left out, and the receiver matches
// fields by name. Each direction of a connection is one stream: a new
// connection needs a new Encoder and a new Decoder.
//
// Types and values are described at run time: a Type says what a record
// looks like on this side, a Value holds one record. Pointers are flattened
// as on the wire, so a struct or interface Value may instead be nil (a Go nil
// pointer or nil interface), which leaves it out of its struct.
//
// Threads: an Encoder or a Decoder is used by one thread at a time. Types are
// immutable and must outlive the encoders and decoders that use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace twa::gob {

enum class Kind : uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  Complex,
  Bytes,  // Go's []byte
  String,
  Interface,
  Array,
  Slice,
  Map,
  Struct,
};

// "bool", "int", ... "struct".
std::string_view KindName(Kind k);

struct Type;

struct Field {
  std::string name;
  const Type* type = nullptr;
};

// A type on this side of the stream.
struct Type {
  Kind kind = Kind::Struct;
  // The name sent in the description of an array, slice, map or struct.
  std::string name;
  std::vector<Field> fields;   // Struct
  const Type* elem = nullptr;  // Array, Slice, Map
  const Type* key = nullptr;   // Map
  uint64_t len = 0;            // Array
  // Int, Uint, Float: the width a decoded value must fit, as Go checks it.
  int bits = 64;
};

// Composite types.
Type StructType(std::string name, std::vector<Field> fields);
Type ArrayType(std::string name, const Type& elem, uint64_t len);
Type SliceType(std::string name, const Type& elem);
Type MapType(std::string name, const Type& key, const Type& elem);

// The predefined types. Int and Uint take 8, 16, 32 or 64 bits, Float 32 or
// 64; other widths are a programming error (Fault).
const Type& BoolType();
const Type& IntType(int bits = 64);
const Type& UintType(int bits = 64);
const Type& FloatType(int bits = 64);
const Type& ComplexType();
const Type& BytesType();
const Type& StringType();
const Type& InterfaceType();

// One value of a Type.
struct Value {
  Kind kind = Kind::Struct;
  // Struct, Interface: no value at all (a nil pointer or nil interface).
  bool nil = false;
  uint64_t u = 0;  // Uint; Bool as 0 or 1
  int64_t i = 0;   // Int
  double f = 0;    // Float; the real part of Complex
  double imag = 0;
  // String and Bytes: the bytes. Interface: the name of the concrete type
  // (Go's registered name: "string", "int64", "[]uint8", ...).
  std::string s;
  // Array, Slice: the elements. Map: key, value, key, value, ... Struct: one
  // per field of its type, in the type's order (a decoded struct is zero in
  // the fields the stream did not carry). Interface: the concrete value,
  // which must be of a predefined type.
  std::vector<Value> elems;

  bool AsBool() const { return u != 0; }

  static Value Bool(bool b);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Float(double v);
  static Value Complex(double re, double im);
  static Value String(std::string v);
  static Value Bytes(std::string v);
  static Value Interface(std::string name, Value concrete);
  static Value NilInterface();
  static Value Array(std::vector<Value> elems);
  static Value Slice(std::vector<Value> elems);
  static Value Map(std::vector<Value> keysAndValues);
  static Value Struct(std::vector<Value> fields);
  static Value NilStruct();
};

// The zero value of t (structs and interfaces nil, arrays of zeros).
Value Zero(const Type& t);

// Writes one stream.
class Encoder {
 public:
  Encoder();
  // Appends to *out the messages that carry v: first the descriptions of the
  // types this stream has not described yet, then the value. An error (a
  // value that does not match t) leaves *out and the stream unchanged.
  Error Encode(const Type& t, const Value& v, std::string* out);

 private:
  std::map<const Type*, int64_t> sent_;
  int64_t nextId_;
};

// Bounds on what one Decode call takes from a peer.
struct Limits {
  size_t maxBytes = size_t{1} << 24;  // message bytes read for one value, descriptions included
  int maxDepth = 100;                 // nesting of values
  size_t maxTypes = 10000;            // type descriptions per stream
  size_t maxElems = size_t{1} << 20;  // values (elements, fields) built for one value
};

// The error of a stream that ended cleanly between two values: "EOF".
const Error& ErrEOF();

// Reads up to n bytes into p and returns how many (at least 1), or 0 at the
// end of the stream, or an error.
using ReadFn = std::function<std::pair<size_t, Error>(char* p, size_t n)>;

// Reads one stream.
class Decoder {
 public:
  explicit Decoder(ReadFn read, Limits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the next value, with the type descriptions before it, and decodes
  // it as t: fields of the stream's type that t lacks are skipped, fields of
  // t the stream lacks are zero. Errors: "EOF" when the stream ends between
  // values, "unexpected EOF" when it ends inside one, the reader's own error,
  // or a "gob: ..." text for data that is garbled, beyond the limits or not
  // decodable as t. After an error inside a message the next call starts at
  // the next message.
  Error Decode(const Type& t, Value* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes every value of a whole stream held in memory, as t.
std::pair<std::vector<Value>, Error> DecodeAll(std::string_view stream, const Type& t,
                                               Limits limits = {});

}  // namespace twa::gob
