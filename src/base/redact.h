// Showing URLs that may carry a password.
#pragma once

#include <string>
#include <string_view>

namespace twa {

// The text with the password of a user:password@ part replaced by "xxxxx"
// (the user name stays): socks5://user:pw@host:1080 -> socks5://user:xxxxx@host:1080.
// The user information runs to the last "@" of the text, so a password typed
// with "/", "?", "#" or "@" unescaped is hidden whole; a path holding "@"
// after a port is hidden too, which errs on the safe side. Texts without a
// password come back unchanged. The scheme is optional.
std::string RedactURL(std::string_view uri);

}  // namespace twa
