// libFuzzer target: the gob decoder on arbitrary streams.
//
// The first input byte picks the local type to decode into and whether the
// reader hands out one byte at a time; the rest is the stream. Checks: no
// crash or sanitizer report; every value decoded re-encodes without error,
// and decoding that re-encoding gives a value that re-encodes to the same
// bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gob/gob.h"
#include "gob/mixed_types.h"

namespace {

using namespace twa;
using namespace twa::gob;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Types {
  MixedTypes m;
  // The same with a field of every other kind of value.
  Type any = StructType(
      "Mixed", {{"Any", &InterfaceType()}, {"Internal", &m.internal}, {"S", &StringType()}});
  Type agentData =
      StructType("MetricAgentData",
                 {{"Type", &UintType(8)}, {"Name", &StringType()}, {"Value", &StringType()}});
  std::vector<const Type*> all = {&m.mixed, &any, &agentData, &m.inner, &StringType(), &m.ints};
};

std::string Encode(const Type& t, const Value& v) {
  Encoder e;
  std::string out;
  Check(!e.Encode(t, v, &out));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Types* types = new Types;
  if (size < 1) return 0;
  const Type& local = *types->all[data[0] % types->all.size()];
  const bool byteAtATime = data[0] & 0x80;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  Limits lim;
  lim.maxBytes = 1 << 16;
  lim.maxElems = 1 << 12;
  size_t at = 0;
  Decoder d(
      [&](char* p, size_t n) -> std::pair<size_t, Error> {
        size_t k = std::min(byteAtATime ? size_t{1} : n, stream.size() - at);
        std::copy_n(stream.data() + at, k, p);
        at += k;
        return {k, Error()};
      },
      lim);
  for (int i = 0; i < 64; ++i) {
    Value v;
    Error err = d.Decode(local, &v);
    if (err) {
      Check(!err.Message().empty());
      if (at == stream.size()) break;
      continue;
    }
    std::string once = Encode(local, v);
    auto [again, err2] = DecodeAll(once, local);
    Check(!err2 && again.size() == 1);
    Check(Encode(local, again[0]) == once);
  }
  return 0;
}
