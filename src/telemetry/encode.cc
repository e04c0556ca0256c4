#include "telemetry/encode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/fault.h"

namespace twa::telemetry {

void AppendValue(std::string& buf, double v) {
  if (std::isnan(v)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(v)) {
    buf += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Whole numbers (most counters) take the cheaper integer path; below 2^53
  // every integer is exact, and -0 keeps its sign through the general path.
  if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, static_cast<int64_t>(v));
    buf.append(tmp, r.ptr);
    return;
  }
  // The shortest digits that read back to v, then laid out without an
  // exponent. (to_chars' own fixed form would print the exact binary value
  // of a large number, e.g. 1e300 with non-zero digits after the 17th.)
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view t(sci, static_cast<size_t>(r.ptr - sci));
  if (t.front() == '-') {
    buf += '-';
    t.remove_prefix(1);
  }
  size_t e = t.find('e');
  char digits[24];
  size_t nd = 0;
  for (char c : t.substr(0, e))
    if (c != '.') digits[nd++] = c;
  int exp10 = 0;
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exp10);
  // The decimal point goes after `point` digits (may be <= 0 or > nd).
  const int point = exp10 + 1;
  if (point <= 0) {
    buf += "0.";
    buf.append(static_cast<size_t>(-point), '0');
    buf.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    buf.append(digits, nd);
    buf.append(static_cast<size_t>(point) - nd, '0');
  } else {
    buf.append(digits, static_cast<size_t>(point));
    buf += '.';
    buf.append(digits + point, nd - static_cast<size_t>(point));
  }
}

std::string& encodeObservation(const Observation& o, std::string& buf) {
  if (o.Type != kTypeCount && o.Type != kTypeTotal && o.Type != kTypeGauge &&
      o.Type != kTypeTime) {
    Panicf("unimplemented type%c", static_cast<char>(o.Type));
  }
  if (o.Host != 0) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    buf.append(tmp, r.ptr);
    buf += ' ';
  }
  buf += o.Name;
  buf += ' ';
  if (o.Type == kTypeTime) {
    AppendValue(buf, o.Value / 1000);
    buf += "us";
  } else {
    AppendValue(buf, o.Value);
  }
  buf += ' ';
  buf += static_cast<char>(o.Type);
  return buf;
}

namespace {

constexpr std::string_view kStatsdNameStops{":|\r\n\0", 5};
constexpr std::string_view kQuantileSuffix = ".p99_latency_us";

void appendStatsdName(const Observation& o, std::string& buf) {
  if (o.Host != 0) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    buf.append(tmp, r.ptr);
    buf += '.';
  }
  const size_t start = buf.size();
  buf += o.Name;
  if (o.Name.find_first_of(kStatsdNameStops) == std::string::npos) return;
  for (size_t i = start; i < buf.size(); ++i)
    if (kStatsdNameStops.find(buf[i]) != std::string_view::npos) buf[i] = '_';
}

}  // namespace

bool encodeObservationStatsd(const Observation& o, std::string& buf) {
  std::string_view kind;
  double value = o.Value;
  switch (o.Type) {
    case kTypeCount:
      kind = std::string_view(o.Name).ends_with(kQuantileSuffix) ? "g" : "c";
      break;
    case kTypeTotal:
    case kTypeGauge:
      kind = "g";
      break;
    case kTypeTime:
      kind = "ms";
      value /= 1e6;
      break;
    default:
      Panicf("unimplemented type%c", static_cast<char>(o.Type));
  }
  if (!std::isfinite(value)) return false;
  if (value == 0) value = 0;  // no "-0": a sign makes a gauge's value a change
  if (kind == "g" && value < 0) {
    appendStatsdName(o, buf);
    buf += ":0|g\n";
  }
  appendStatsdName(o, buf);
  buf += ':';
  AppendValue(buf, value);
  buf += '|';
  buf += kind;
  return true;
}

namespace {

uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
uint8_t* Put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) p[3 - i] = static_cast<uint8_t>(v >> (8 * i));
  return p + 4;
}
uint8_t* Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
  return p + 8;
}

}  // namespace

BinPacket encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf) {
  // The length field is 16 bits wide.
  const size_t cap = std::min<size_t>(buf.size(), 65535);
  size_t total = kBinaryHeaderLen;
  size_t count = 0;
  for (const auto& o : obs) {
    if (o.Name.size() > kMaxBinaryNameLen) break;
    size_t next = total + kBinaryRecordOverhead + o.Name.size();
    if (next > cap) break;
    total = next;
    ++count;
  }
  if (count == 0) return {};
  uint8_t* p = buf.data();
  p = Put16(p, static_cast<uint16_t>(total));
  p = Put16(p, static_cast<uint16_t>(count));
  p = Put64(p, obs[0].Host);
  p = Put32(p, obs[0].Timestamp.sec);
  for (size_t i = 0; i < count; ++i) {
    const auto& o = obs[i];
    p = Put64(p, std::bit_cast<uint64_t>(o.Value));
    *p++ = o.Type;
    *p++ = static_cast<uint8_t>(o.Name.size());
    if (!o.Name.empty()) std::memcpy(p, o.Name.data(), o.Name.size());
    p += o.Name.size();
  }
  return {count, std::span<const uint8_t>(buf.data(), total)};
}

}  // namespace twa::telemetry
