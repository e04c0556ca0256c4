// What both directions of the codec share: the type ids every stream knows
// from the start, the description of a type as it travels (wireType), and
// the local types that describe those descriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gob/gob.h"

namespace twa::gob::internal {

// Predefined ids.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
// The description records themselves.
inline constexpr int64_t kWireTypeId = 16;
inline constexpr int64_t kArrayTypeId = 17;
inline constexpr int64_t kCommonTypeId = 18;
inline constexpr int64_t kSliceTypeId = 19;
inline constexpr int64_t kStructTypeId = 20;
inline constexpr int64_t kFieldTypeId = 21;
inline constexpr int64_t kFieldSliceId = 22;
inline constexpr int64_t kMapTypeId = 23;
inline constexpr int64_t kGobEncoderTypeId = 24;
// A stream may define ids from here on; Go's own encoders start above 64.
inline constexpr int64_t kFirstUserId = 64;
inline constexpr int64_t kFirstEncoderId = 65;
inline constexpr int64_t kMaxTypeId = INT32_MAX;

// The id of a predefined kind (Bool .. Interface); 0 for the others.
int64_t BasicId(Kind k);
// The predefined type of id 1..8; nullptr for other ids.
const Type* BasicTypeOf(int64_t id);

// One type description as it travels.
struct WireField {
  std::string name;
  int64_t id = 0;
};
struct WireType {
  enum class K { Array, Slice, Struct, Map, Encoded } k = K::Struct;
  std::string name;
  int64_t id = 0;
  std::vector<WireField> fields;  // Struct
  int64_t elem = 0;               // Array, Slice, Map
  int64_t key = 0;                // Map
  uint64_t len = 0;               // Array
};

// The local types of the description records (wireType and its parts).
struct DescTypes {
  Type common, field, fieldSlice, array, slice, strct, map, gobEncoder, wire;
};
const DescTypes& Desc();
// The descriptions of ids 16..24, known to every stream; nullptr otherwise.
const WireType* BootstrapWireType(int64_t id);

// The description of a composite local type; idOf gives the id of each
// type it refers to.
WireType Describe(const Type& t, int64_t id, const std::function<int64_t(const Type&)>& idOf);
// A description as a value of Desc().wire, and back. FromValue rejects a
// description that is not exactly one kind of type.
Value ToValue(const WireType& w);
bool FromValue(const Value& v, WireType* w, std::string* why);

// Go's unsigned and signed integer forms.
void AppendUint(std::string& b, uint64_t x);
void AppendInt(std::string& b, int64_t x);
void AppendFloat(std::string& b, double f);
double FloatFromBits(uint64_t reversed);

}  // namespace twa::gob::internal
