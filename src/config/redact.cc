/*
 * Masks the password in a URL's authority with a fixed five-letter mark and returns every other
 * byte unchanged.
 */
#include "config/redact.h"

namespace twa::config {

std::string RedactURL(std::string_view uri) {
  size_t start = 0;
  if (size_t p = uri.find("://"); p != std::string_view::npos) start = p + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  std::string_view authority = uri.substr(start, end - start);
  // The last "@" ends the user information: a password may itself hold "@".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += "xxxxx";
  out += uri.substr(start + at);
  return out;
}

}  // namespace twa::config
