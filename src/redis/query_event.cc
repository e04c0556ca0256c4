/*
 * Renders query tags and query identifiers as text.
 */
#include "redis/query_event.h"

namespace twa::redis {

void Tag::FormatTo(std::string& out, const FmtSpec& spec) const {
  out += spec.plus ? "{Name:" : "{";
  out += Name;
  out += spec.plus ? " Value:" : " ";
  out += Value;
  out += '}';
}

std::string QueryIDString(uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  // Fills from the last digit back, so 0x2a becomes fourteen zeros and then 2a.
  for (int i = 15; i >= 0; --i, id >>= 4) s[i] = kHex[id & 0xf];
  return s;
}

}  // namespace twa::redis
