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

// Errors read `parse "<url>": <reason>` with the password of <url> hidden
// (RedactURL).
std::expected<URL, Error> ParseURL(std::string_view raw);

// A proxy URL as users write it: everything up to the last "@" is the user
// information, so a password with "/", "?", "#" or "%" typed unescaped is
// read as the password (such characters are escaped before parsing). Errors
// never show the password.
std::expected<URL, Error> ParseProxyURL(std::string_view raw);

}  // namespace twa::xnet
