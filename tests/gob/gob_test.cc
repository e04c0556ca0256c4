/*
 * Compares the gob encoder and decoder with streams written by Go, with messages spelled out in
 * hex, and with each other in round trips. Encoder and Decoder keep the types already described on
 * their stream, so calls on one object depend on their order: the first value of a type brings its
 * description, later ones do not. Failure tests compare whole error messages, so changing the
 * wording of an error breaks them. The hex follows one layout: message length, type id, then field
 * deltas with their values and a zero that ends the struct.
 */
#include "gob/gob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gob/internal/wire.h"
#include "gob/mixed_types.h"
#include "testutil/hex.h"

namespace twa::gob {
namespace {

using testutil::Hex;

// Spaces only group the digits for the reader: "03 1d 0000" gives the four bytes 03, 1d, 00, 00. A
// character that is not a hex digit at the start of a pair makes std::stoi throw.
std::string Unhex(std::string_view h) {
  std::string out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  // Comparing i + 1 keeps the loop from running on empty input and ignores an odd last digit.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Streams written by Go's encoding/gob (testdata/gen.go).
std::string Golden(const std::string& name) {
  std::ifstream f(std::string(TWA_SOURCE_DIR) + "/tests/gob/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string and no failure here; the test that uses it
  // then fails on its comparison or on the number of values.
  ss << f.rdbuf();
  return ss.str();
}

const Type& PointType() {
  // Static because callers keep the address of this type, and StructType is given its field types
  // by pointer.
  static const Type t = StructType("Point", {{"X", &IntType()}, {"Y", &IntType()}});
  return t;
}

std::string EncodeOne(Encoder& e, const Type& t, const Value& v) {
  std::string out;
  // EXPECT is used since a fatal ASSERT cannot return from a function with a result. After a
  // failure the caller still receives whatever is in out.
  Error err = e.Encode(t, v, &out);
  EXPECT_FALSE(err) << err.String();
  return out;
}

TEST(GobWire, IntegerAndFloatForms) {
  struct Case {
    std::string what;
    std::string got;
    std::string want;
  };
  // Values below 128 take one byte. Larger ones start with the negated byte count, then the bytes,
  // most significant first: 256 needs two bytes, so it is fe (minus 2) followed by 01 00.
  auto u = [](uint64_t x) {
    std::string b;
    internal::AppendUint(b, x);
    return Hex(b);
  };
  // The sign moves to the lowest bit, and negative numbers are complemented first. So 3 becomes 6,
  // -1 becomes 1, and -129 becomes 128 * 2 + 1 = 257, written fe 01 01. The smallest int64 becomes
  // all ones without overflow.
  auto i = [](int64_t x) {
    std::string b;
    internal::AppendInt(b, x);
    return Hex(b);
  };
  // The eight bytes of the double are reversed and sent as an unsigned integer, which keeps round
  // numbers short: 17 is 4031000000000000 in hex, reversed it is 3140, hence fe 31 40.
  auto f = [](double x) {
    std::string b;
    internal::AppendFloat(b, x);
    return Hex(b);
  };
  std::vector<Case> cases = {
      {"uint 0", u(0), "00"},          {"uint 7", u(7), "07"},
      {"uint 127", u(127), "7f"},      {"uint 128", u(128), "ff80"},
      {"uint 256", u(256), "fe0100"},  {"uint max", u(UINT64_MAX), "f8ffffffffffffffff"},
      {"int 3", i(3), "06"},           {"int -1", i(-1), "01"},
      {"int -129", i(-129), "fe0101"}, {"int min", i(INT64_MIN), "f8ffffffffffffffff"},
      {"float 17", f(17), "fe3140"},   {"float 0", f(0), "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(GobEncoder, PointMatchesGoByteForByte) {
  Encoder e;
  std::string out = EncodeOne(e, PointType(), Value::Struct({Value::Int(22), Value::Int(33)}));
  EXPECT_EQ(Hex(out), Hex(Golden("point.gob")));
  // The type travels once per stream.
  EXPECT_EQ(Hex(EncodeOne(e, PointType(), Value::Struct({Value::Int(22), Value::Int(33)}))),
            "07ff82012c014200");
}

TEST(GobEncoder, TopLevelSingletonAsDocumented) {
  Encoder e;
  // A value that is not a struct has a zero byte before it: length 3, id 04 for type 2 (int), 00,
  // then 06 for 3.
  EXPECT_EQ(Hex(EncodeOne(e, IntType(), Value::Int(3))), "03040006");
}

TEST(GobEncoder, ZeroFieldsAreLeftOut) {
  static const Type inner = StructType("Inner", {{"A", &IntType()}});
  static const Type t = StructType("Z", {{"B", &BoolType()},
                                         {"I", &IntType()},
                                         {"S", &StringType()},
                                         {"F", &FloatType()},
                                         {"P", &inner},
                                         {"Any", &InterfaceType()},
                                         {"N", &UintType()}});
  Encoder e;
  // Field numbers are sent as steps from the previous one sent, starting at -1, so N at index 6 is
  // reached by a step of 7. The last 12 hex digits are the 6 bytes of the value message; the type
  // descriptions come before them.
  std::string first = EncodeOne(
      e, t,
      Value::Struct({Value::Bool(false), Value::Int(0), Value::String(""), Value::Float(0),
                     Value::NilStruct(), Value::NilInterface(), Value::Uint(5)}));
  // Only the last field, after a delta of 7.
  EXPECT_EQ(Hex(first).substr(Hex(first).size() - 12), "05ff82070500");
  // A present struct travels even when empty.
  std::string second = EncodeOne(
      e, t,
      Value::Struct({Value::Bool(false), Value::Int(0), Value::String(""), Value::Float(0),
                     Value::Struct({Value::Int(0)}), Value::NilInterface(), Value::Uint(0)}));
  // The step 05 reaches P, the first 00 ends the empty Inner, and the second 00 ends Z. Dropping
  // the inner terminator would make a present struct look like a nil one.
  EXPECT_EQ(Hex(second), "05ff82050000");
}

TEST(GobEncoder, ErrorLeavesStreamUnchanged) {
  Encoder e;
  // Starting with text in out shows that a failed call neither clears it nor appends part of a
  // message. X is valid and Y is not, so the error arises after one good field.
  std::string out = "keep";
  Error err = e.Encode(PointType(), Value::Struct({Value::Int(1), Value::String("x")}), &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "gob: string value given for field Point.Y");
  EXPECT_EQ(out, "keep");
  err = e.Encode(PointType(), Value::Struct({Value::Int(1)}), &out);
  EXPECT_EQ(err.Message(), "gob: 1 fields given for struct type Point of 2");
  err = e.Encode(PointType(), Value::NilStruct(), &out);
  EXPECT_EQ(err.Message(), "gob: cannot encode a nil Point");
  // The description was not marked as sent.
  EXPECT_EQ(Hex(EncodeOne(e, PointType(), Value::Struct({Value::Int(22), Value::Int(33)}))),
            Hex(Golden("point.gob")));
}

TEST(GobDecoder, PointFromGo) {
  auto [values, err] = DecodeAll(Golden("point.gob"), PointType());
  ASSERT_FALSE(err) << err.String();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].elems[0].i, 22);
  EXPECT_EQ(values[0].elems[1].i, 33);
}

TEST(GobDecoder, OneByteAtATime) {
  std::string s = Golden("mixed.gob");
  size_t at = 0;
  Decoder d([&](char* p, size_t n) -> std::pair<size_t, Error> {
    // Returning zero bytes without an error is how a reader reports the end of the stream.
    if (at == s.size() || n == 0) return {0, Error()};
    *p = s[at++];
    return {1, Error()};
  });
  // Only S is named locally, so the decoder has to step over the remaining fields of Go's Mixed to
  // find the next value.
  static const Type t = StructType("Mixed", {{"S", &StringType()}});
  Value v;
  ASSERT_FALSE(d.Decode(t, &v));
  EXPECT_EQ(v.elems[0].s, "h\xc3\xa9llo");
  // The second value leaves S out, while v still holds the first text. The empty string shows that
  // a reused Value does not keep old content.
  ASSERT_FALSE(d.Decode(t, &v));
  EXPECT_EQ(v.elems[0].s, "");
  EXPECT_TRUE(d.Decode(t, &v).Is(ErrEOF()));
}

TEST(GobDecoder, EveryKindFromGo) {
  // The indexes below follow the field order of T.mixed, so inserting a field there shifts them.
  MixedTypes T;
  auto [values, err] = DecodeAll(Golden("mixed.gob"), T.mixed);
  ASSERT_FALSE(err) << err.String();
  ASSERT_EQ(values.size(), 2u);
  const auto& f = values[0].elems;
  EXPECT_TRUE(f[0].AsBool());
  EXPECT_EQ(f[1].i, -129);
  EXPECT_EQ(f[2].i, -8);
  EXPECT_EQ(f[3].u, 300u);
  EXPECT_EQ(f[4].f, 17.0);
  EXPECT_EQ(f[5].f, 1.5);
  EXPECT_EQ(f[6].f, 1.0);
  EXPECT_EQ(f[6].imag, -2.0);
  EXPECT_EQ(f[7].s, "h\xc3\xa9llo");
  // The literal is split so that the a is not read as another digit of the hex escape, and the
  // length is explicit because the string begins with a zero byte.
  EXPECT_EQ(f[8].s, std::string("\0\xff"
                                "a",
                                3));
  ASSERT_EQ(f[9].elems.size(), 3u);
  EXPECT_EQ(f[9].elems[2].i, -1);
  ASSERT_EQ(f[10].elems.size(), 3u);
  EXPECT_EQ(f[10].elems[1].i, 7);
  EXPECT_EQ(f[10].elems[2].i, -7);
  // A map is stored flat as key, value, key, value, so one entry gives two elements.
  ASSERT_EQ(f[11].elems.size(), 2u);
  EXPECT_EQ(f[11].elems[0].s, "one");
  EXPECT_EQ(f[11].elems[1].i, 1);
  EXPECT_FALSE(f[12].nil);
  EXPECT_EQ(f[12].elems[0].i, 2);
  EXPECT_EQ(f[12].elems[1].s, "sub");
  // A pointer to a struct whose first field is zero is still present; nil tells it apart from the
  // absent one in the second value.
  EXPECT_FALSE(f[13].nil);
  EXPECT_EQ(f[13].elems[0].i, 0);
  EXPECT_EQ(f[13].elems[1].s, "p");
  ASSERT_EQ(f[14].elems.size(), 2u);
  EXPECT_EQ(f[14].elems[0].elems[0].i, 1);
  EXPECT_FALSE(f[14].elems[1].nil);
  EXPECT_EQ(f[15].i, INT64_MIN);

  // The zero value: only the array and the plain struct travel.
  const auto& z = values[1].elems;
  EXPECT_FALSE(z[0].AsBool());
  EXPECT_EQ(z[7].s, "");
  EXPECT_TRUE(z[9].elems.empty());
  EXPECT_EQ(z[10].elems.size(), 3u);
  EXPECT_FALSE(z[12].nil);
  EXPECT_TRUE(z[13].nil);
}

TEST(GobDecoder, FieldsMatchByNameInAnyOrder) {
  // Neg comes before S and U here but after them in the sent struct, Missing has no sender, and
  // the struct name differs. Missing keeps its zero value without an error.
  static const Type t = StructType("Other", {{"Neg", &IntType()},
                                             {"Missing", &StringType()},
                                             {"S", &StringType()},
                                             {"U", &UintType(16)}});
  auto [values, err] = DecodeAll(Golden("mixed.gob"), t);
  ASSERT_FALSE(err) << err.String();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].elems[0].i, INT64_MIN);
  EXPECT_EQ(values[0].elems[1].s, "");
  EXPECT_EQ(values[0].elems[2].s, "h\xc3\xa9llo");
  EXPECT_EQ(values[0].elems[3].u, 300u);
}

TEST(GobDecoder, SkipsInterfacesIncludingNestedNewTypes) {
  static const Type t = StructType("Named", {{"Name", &StringType()}, {"After", &IntType()}});
  auto [values, err] = DecodeAll(Golden("iface.gob"), t);
  ASSERT_FALSE(err) << err.String();
  ASSERT_EQ(values.size(), 5u);
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(values[i].elems[0].s, names[i]);
    // After follows the skipped interface in the stream, so skipping too few or too many bytes
    // would show up as a wrong number here or a broken next value.
    EXPECT_EQ(values[i].elems[1].i, static_cast<int64_t>(5 + i));
  }
}

TEST(GobDecoder, InterfacesOfPredefinedTypes) {
  static const Type t = StructType(
      "WithIface", {{"Name", &StringType()}, {"Any", &InterfaceType()}, {"After", &IntType()}});
  std::string s = Golden("iface.gob");
  size_t at = 0;
  Decoder d([&](char* p, size_t n) -> std::pair<size_t, Error> {
    size_t k = std::min(n, s.size() - at);
    std::copy_n(s.data() + at, k, p);
    at += k;
    return {k, Error()};
  });
  Value v;
  // The first interface holds a struct type the local side cannot build. The failure covers that
  // value alone: the next Decode on the same decoder returns "b".
  Error err = d.Decode(t, &v);
  EXPECT_EQ(err.Message(), "gob: cannot decode interface value of type \"main.Inner\" (\"Inner\")");
  ASSERT_FALSE(d.Decode(t, &v));
  EXPECT_EQ(v.elems[0].s, "b");
  // A decoded interface keeps the name of its concrete type in s and the value itself as the
  // single entry of elems; a nil interface is marked by nil.
  EXPECT_EQ(v.elems[1].s, "string");
  ASSERT_EQ(v.elems[1].elems.size(), 1u);
  EXPECT_EQ(v.elems[1].elems[0].s, "str");
  EXPECT_EQ(v.elems[2].i, 6);
  ASSERT_FALSE(d.Decode(t, &v));
  EXPECT_TRUE(v.elems[1].nil);
  EXPECT_EQ(v.elems[2].i, 7);
}

TEST(GobCodec, RoundTrip) {
  MixedTypes T;
  Type local = StructType("R", {{"Any", &InterfaceType()},
                                {"Mixed", &T.mixed},
                                {"Float", &FloatType()},
                                {"Bytes", &BytesType()}});
  Value mixed = Zero(T.mixed);
  mixed.nil = false;
  mixed.elems.clear();
  // The encoder wants one element per field, so all are filled with zeros before single ones are
  // replaced by index.
  for (const Field& f : T.mixed.fields) mixed.elems.push_back(Zero(*f.type));
  mixed.elems[1] = Value::Int(-5);
  mixed.elems[9] = Value::Slice({Value::Int(0), Value::Int(1)});
  mixed.elems[10] = Value::Array({Value::Int(1), Value::Int(2), Value::Int(3)});
  mixed.elems[11] = Value::Map({Value::String("k"), Value::Int(9)});
  mixed.elems[12] = Value::Struct({Value::Int(1), Value::String("x")});
  // Even an all-zero struct must count as an element of the slice, as leaving it out would change
  // the length.
  mixed.elems[14] = Value::Slice({Value::Struct({Value::Int(0), Value::String("")})});
  Value v = Value::Struct({Value::Interface("string", Value::String("plan")), mixed,
                           Value::Float(std::nan("")), Value::Bytes(std::string("\0\x01", 2))});
  Encoder e;
  std::string stream = EncodeOne(e, local, v);
  // The second encoding carries no type description, so the two strings decode only when joined as
  // one stream in this order.
  stream += EncodeOne(e, local, v);
  auto [values, err] = DecodeAll(stream, local);
  ASSERT_FALSE(err) << err.String();
  ASSERT_EQ(values.size(), 2u);
  for (const Value& got : values) {
    EXPECT_EQ(got.elems[0].s, "string");
    EXPECT_EQ(got.elems[0].elems[0].s, "plan");
    const auto& m = got.elems[1].elems;
    EXPECT_EQ(m[1].i, -5);
    EXPECT_EQ(m[9].elems.size(), 2u);
    EXPECT_EQ(m[10].elems[2].i, 3);
    EXPECT_EQ(m[11].elems[0].s, "k");
    EXPECT_EQ(m[12].elems[1].s, "x");
    EXPECT_EQ(m[14].elems.size(), 1u);
    EXPECT_TRUE(m[13].nil);
    // NaN is unequal to itself, so a plain comparison would fail even after a correct round trip.
    EXPECT_TRUE(std::isnan(got.elems[2].f));
    EXPECT_EQ(got.elems[3].s, std::string("\0\x01", 2));
  }
}

TEST(GobDecoder, TypeMismatches) {
  struct Case {
    std::string what;
    Type local;
    std::string want;
  };
  // The narrow int8 field is accepted because the range is checked on the value, not on the type:
  // 33 fits. The uint8 field further down fails since 300 is above 255. Signedness, by contrast,
  // is refused from the types alone.
  std::vector<Case> cases = {
      {"signedness", StructType("P", {{"X", &UintType()}}),
       "gob: wrong type (uint) for received field \"Point\".\"X\""},
      {"no common field", StructType("P", {{"Z", &IntType()}}),
       "gob: type mismatch: no fields matched compiling decoder for \"Point\""},
      {"not a struct", IntType(),
       "gob: decoding into local type int, received remote type "
       "\"Point\""},
      {"too narrow", StructType("P", {{"Y", &IntType(8)}}), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [values, err] = DecodeAll(Golden("point.gob"), c.local);
    EXPECT_EQ(err.Message(), c.want);
  }
  static const Type narrow = StructType("Mixed", {{"U", &UintType(8)}});
  auto [values, err] = DecodeAll(Golden("mixed.gob"), narrow);
  EXPECT_EQ(err.Message(), "gob: value out of range for uint8: 300");
}

TEST(GobDecoder, HostileInput) {
  std::string point = Golden("point.gob");
  // The first 32 bytes are Point's description: the length byte 1f (31) and the 31 bytes it
  // counts. Cases append their own value message to it.
  std::string desc = point.substr(0, 32);
  struct Case {
    std::string what;
    std::string stream;
    const Type* local;
    std::string want;
  };
  const Type* p = &PointType();
  // Ids use the signed form, and a negative one announces a description: 1d (29) is -15, a
  // description of type 15, which is refused, while ff90 (144) is a value of type 72, not
  // described before. A length byte of f7 claims nine bytes, more than a 64-bit number has. In the
  // field case, step 3 goes beyond Point's two fields. The extra-data case raises the length from
  // 1f to 20 to take in one added byte.
  std::vector<Case> cases = {
      {"empty", "", p, ""},
      {"cut in the length", Unhex("fe01"), p, "unexpected EOF"},
      {"cut in a message", point.substr(0, 10), p, "unexpected EOF"},
      {"cut after a description", desc, p, "unexpected EOF"},
      {"nine-byte length", Unhex("f7 0102030405060708 09"), p, "gob: invalid message length"},
      {"huge message", Unhex("f8 7fffffffffffffff"), p,
       "gob: message of 9223372036854775807 bytes is beyond the limit of 16777216 bytes per "
       "value"},
      {"empty message", Unhex("00"), p, "gob: empty message"},
      {"reserved id", Unhex("03 1d 0000"), p, "gob: invalid type id 15"},
      {"duplicate description", desc + desc, p, "gob: duplicate type received"},
      {"value of an unknown type", Unhex("03 ff90 00"), p,
       "gob: decoding into local type Point, received remote type unknown type id 72"},
      {"field out of bounds", desc + Unhex("05 ff82 03 02 00"), p,
       "gob: bad data: field numbers out of bounds"},
      {"string past the end", Unhex("04 0c 00 05 61"), &StringType(),
       "gob: length 5 is beyond the 1 bytes left"},
      {"value past its message", desc + Unhex("03 ff82 01"), p,
       "gob: value runs past the end of its message"},
      {"bad unsigned", desc + Unhex("04 ff82 01 f7"), p,
       "gob: encoded unsigned integer out of range"},
      {"two kinds in one description", Unhex("0d ff81 02 0204 00 02 0204 0104 00 00"), p,
       "gob: type description is not exactly one kind of type"},
      {"extra data after a description", Unhex("20") + desc.substr(1) + "\x01", p,
       "gob: extra data in buffer"},
      {"negative type id in a description", Unhex("07 ff81 02 02 01 00 00"), p,
       "gob: invalid element type id in type description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [values, err] = DecodeAll(c.stream, *c.local);
    // An empty stream has an empty message here: ending between values is a normal end for
    // DecodeAll, while a cut inside a message or after a lone description is an error.
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(values.empty());
  }
}

// A value that leaves out an array field (found by fuzzing): the array is
// all zeros, as in Go, and the value encodes again.
TEST(GobDecoder, OmittedArrayIsZeros) {
  MixedTypes m;
  EXPECT_EQ(Zero(m.arr).elems.size(), 3u);
  auto [values, err] = DecodeAll(Golden("omitted-array.gob"), m.mixed);
  // The error is only printed, not required to be absent: values decoded before it are what this
  // test needs.
  ASSERT_FALSE(values.empty()) << err.String();
  const Value& ar = values[0].elems[10];
  ASSERT_EQ(ar.elems.size(), 3u);
  for (const Value& e : ar.elems) EXPECT_EQ(e.i, 0);
  for (const Value& v : values) {
    Encoder e;
    std::string out;
    EXPECT_FALSE(e.Encode(m.mixed, v, &out));
  }
}

TEST(GobDecoder, DeepValuesAreBounded) {
  // type 65 = []65 as a field of a struct the local type does not know,
  // then as a field it does know, 200 levels deep.
  std::string stream;
  // Puts the body's length before it, as the stream format requires, so the bodies below can be
  // written without counting bytes.
  auto message = [&](const std::string& body) {
    internal::AppendUint(stream, body.size());
    stream += body;
  };
  // The id ff81 is -65, and the element type ff82 is 65 again: a slice of itself, which lets a few
  // bytes describe values of any depth.
  message(Unhex("ff81 02 02 ff82 00 00"));
  // type 66 = struct { Deep 65; N int }
  message(Unhex("ff83 03 02 02 01 04 44656570 01 ff82 00 01 01 4e 01 04 00 00 00"));
  std::string val = Unhex("ff84 01");
  // Each 01 is the count of a slice with one element, which is again a slice, so one byte adds one
  // level.
  for (int i = 0; i < 200; ++i) val += '\x01';
  val += std::string(2, '\0');  // the innermost count, the end of the struct
  message(val);
  // Deep is missing from the local type, so the depth limit has to hold while skipping a field as
  // well as while decoding one.
  static const Type n = StructType("C", {{"N", &IntType()}});
  auto [values, err] = DecodeAll(stream, n);
  EXPECT_EQ(err.Message(), "gob: value nested too deeply");
  // Shallow enough under a looser limit.
  Limits loose;
  loose.maxDepth = 1000;
  auto [values2, err2] = DecodeAll(stream, n, loose);
  EXPECT_FALSE(err2) << err2.String();
  EXPECT_EQ(values2.size(), 1u);
}

TEST(GobDecoder, HugeCountsNeedTheirData) {
  // Static as well, since the static holder below keeps a pointer to it.
  static const Type ints = SliceType("[]int", IntType());
  static const Type holder = StructType("H", {{"L", &ints}});
  Encoder e;
  std::string stream = EncodeOne(e, holder, Value::Struct({Value::Slice({})}));
  // Guards the cut below: the empty slice is left out, so the value message is just four bytes,
  // and removing four bytes leaves the description intact.
  ASSERT_EQ(Hex(stream.substr(stream.size() - 4)), "03ff8200");
  // Claim 2^62 elements in the value message.
  std::string value = Unhex("ff82 01 f8 4000000000000000 02 00");
  stream.resize(stream.size() - 4);
  internal::AppendUint(stream, value.size());
  stream += value;
  auto [values, err] = DecodeAll(stream, holder);
  EXPECT_EQ(err.Message(), "gob: value runs past the end of its message");
  Limits small;
  small.maxElems = 10;
  std::string many;
  Encoder e2;
  // Zero elements inside a slice are still sent, so eleven of them exceed the limit of ten.
  std::vector<Value> elems(11, Value::Int(0));
  many = EncodeOne(e2, holder, Value::Struct({Value::Slice(elems)}));
  auto [v2, err2] = DecodeAll(many, holder, small);
  EXPECT_EQ(err2.Message(), "gob: more than 10 values in one value");
}

TEST(GobDecoder, ReaderErrorsPassThrough) {
  Decoder d([](char*, size_t) -> std::pair<size_t, Error> {
    return {0, Error("read: connection reset by peer")};
  });
  Value v;
  // The text arrives without a "gob: " prefix, so callers can still recognize the reader's own
  // error.
  EXPECT_EQ(d.Decode(PointType(), &v).Message(), "read: connection reset by peer");
}

// Every cut and every flipped bit of Go's streams decodes or fails cleanly
// (the sanitizer build checks the "cleanly").
TEST(GobDecoder, EveryPrefixAndEveryByteFlip) {
  MixedTypes T;
  static const Type named = StructType(
      "Named", {{"Name", &StringType()}, {"Any", &InterfaceType()}, {"After", &IntType()}});
  std::vector<std::pair<std::string, const Type*>> streams = {
      {"mixed.gob", &T.mixed}, {"iface.gob", &named}, {"point.gob", &PointType()}};
  for (const auto& [name, local] : streams) {
    std::string s = Golden(name);
    for (size_t n = 0; n < s.size(); ++n) {
      auto [values, err] = DecodeAll(s.substr(0, n), *local);
      // A cut exactly between messages may end without an error, but only if a value came before
      // it or nothing was read at all.
      EXPECT_TRUE(err || n == 0 || values.size() > 0);
    }
    for (size_t i = 0; i < s.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string c = s;
        c[i] = static_cast<char>(c[i] ^ (1 << bit));
        // A flipped bit may still give a valid stream, so no particular result is expected; the
        // call just has to return.
        auto [values, err] = DecodeAll(c, *local);
        (void)values;
        (void)err;
      }
    }
  }
}

}  // namespace
}  // namespace twa::gob
