// A small URL parser with the leniency of the proxy settings we accept:
// scheme, optional user information, host with optional port, and the rest.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace twa::xnet {

struct URL {
  std::string scheme;    // lower-cased
  std::string user;      // unescaped
  std::string password;  // unescaped
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // host[:port] as written; IPv6 in brackets
  std::string rest;      // path, query and fragment as written

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // "" when none
  // The URL with any password replaced by "xxxxx", safe for logs and errors.
  std::string Redacted() const;
};

// Errors read `parse "<url>": <reason>` with the password of <url> hidden.
std::expected<URL, Error> ParseURL(std::string_view raw);

// Hides the password of a text that looks like a URL (best effort, for texts
// that did not parse).
std::string RedactURLText(std::string_view raw);

}  // namespace twa::xnet
