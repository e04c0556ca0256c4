#include "base/redact.h"

namespace twa {

std::string RedactURL(std::string_view uri) {
  size_t start = 0;
  if (size_t p = uri.find("://"); p != std::string_view::npos) start = p + 3;
  size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(uri);
  size_t colon = uri.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += "xxxxx";
  out += uri.substr(at);
  return out;
}

}  // namespace twa
