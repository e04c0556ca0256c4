/*
 * Renders a result's bits as bracketed labels and cuts wall times down to the 32-bit seconds and
 * minutes that the filters compare and keep in their sketches.
 */
#include "queryagent/filter.h"

namespace twa::queryagent {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string s = "[";
  auto add = [&s](const char* label) {
    if (s.size() > 1) s += '|';
    s += label;
  };
  if (bits_ & DROP) add("DROP");
  if (bits_ & SAMPLE) add("SAMPLE");
  if (bits_ & IMPORTANT) add("IMPORTANT");
  // IMPORTANT masks UNIMPORTANT in this accessor, so bits 0x24 print as "[IMPORTANT]".
  if (Unimportant()) add("UNIMPORTANT");
  if (Audit()) add("AUDIT");
  if (bits_ & RATELIMITED) add("RATELIMITED");
  s += ']';
  return s;
}

uint32_t UnixSecond32(WallTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<uint32_t>(s);
}

uint32_t UnixMinute32(WallTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<uint32_t>(s / 60);
}

}  // namespace twa::queryagent
