// The local type of testdata/gen.go's Mixed, every kind of value in one
// struct; shared by the decoder tests and the fuzz target.
#pragma once

#include "gob/gob.h"

namespace twa::gob {

// Links type descriptors held as members, so that mixed can describe a struct with basic, slice,
// array, map and nested struct fields. Members initialise in declaration order: inner comes before
// inners, and ints, arr, m, inner and inners come before mixed, which takes their addresses.
// Moving mixed above them would hand it descriptors not yet built. Sub and PSub point at the same
// descriptor, inner, so nothing in mixed's field types tells those two apart.
struct MixedTypes {
  Type inner = StructType("Inner", {{"X", &IntType()}, {"Y", &StringType()}});
  Type ints = SliceType("[]int", IntType());
  Type arr = ArrayType("[3]int16", IntType(16), 3);
  Type m = MapType("map[string]int", StringType(), IntType());
  Type inners = SliceType("[]Inner", inner);
  Type internal = MapType("map[string][]uint8", StringType(), BytesType());
  Type mixed = StructType("Mixed", {{"B", &BoolType()},
                                    {"I", &IntType()},
                                    {"I8", &IntType(8)},
                                    {"U", &UintType()},
                                    {"F", &FloatType()},
                                    {"F32", &FloatType(32)},
                                    {"C", &ComplexType()},
                                    {"S", &StringType()},
                                    {"Bs", &BytesType()},
                                    {"Sl", &ints},
                                    {"Ar", &arr},
                                    {"M", &m},
                                    {"Sub", &inner},
                                    {"PSub", &inner},
                                    {"Ss", &inners},
                                    {"Neg", &IntType()}});
};

}  // namespace twa::gob
