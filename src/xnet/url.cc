/*
 * Splits a URL into scheme, user information, host and the untouched remainder, and puts it back
 * together for display with the password masked. ParseURL does the strict work; ParseProxyURL
 * first escapes what a user may have typed raw before the last "@" and then hands the text to
 * ParseURL, which decodes it again. The host is kept with its port and brackets, and Hostname and
 * Port take it apart on demand. Both rely on ParseURL having refused an unbracketed host with more
 * than one colon.
 */
#include "xnet/url.h"

#include <cctype>

#include "base/redact.h"

namespace twa::xnet {

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX only; a "+" stays a plus. On false, out may already hold the part decoded so far.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must exist: "%41" passes (0 + 2 < 3), "%4" fails.
    if (i + 2 >= s.size()) return false;
    int a = Unhex(s[i + 1]), b = Unhex(s[i + 2]);
    if (a < 0 || b < 0) return false;
    *out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return true;
}

// "%" is let through because Unescape checks the digits later, and "@" because only the last one
// ends the user information. "/", "?" and "#" are absent, which is what makes ParseProxyURL escape
// them.
bool ValidUserinfoChar(char c) {
  if (isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
  }
  return false;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t e = h.find(']');
    // For "[::1]:8125" the bracket is at 4, so three characters from 1 give "::1".
    return std::string(e == std::string_view::npos ? h.substr(1) : h.substr(1, e - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t c = h.rfind(':');
  if (c == std::string_view::npos) return {};
  // A last colon inside the brackets belongs to the address: "[::1]" has no port, "[::1]:8125" has
  // 8125.
  if (!h.empty() && h.front() == '[' && h.find(']') > c) return {};
  return std::string(h.substr(c + 1));
}

std::string URL::Redacted() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty() || hasUser) {
    out += "//";
    if (hasUser) {
      out += user;
      // The mask has a fixed width, so it does not give away the length of the password; an empty
      // password gets it too.
      if (hasPassword) out += ":xxxxx";
      out += '@';
    }
    out += host;
  }
  out += rest;
  return out;
}

std::expected<URL, Error> ParseURL(std::string_view raw) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error("parse \"" + RedactURL(raw) + "\": " + std::string(why)));
  };
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("net/url: invalid control character in URL");
  URL u;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, '+', '-', '.' up to ':'.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isalpha(static_cast<unsigned char>(c))) continue;
    if (isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    u.rest = std::string(end == std::string_view::npos ? std::string_view() : rest.substr(end));
    // The last "@" counts: "u:p@q@h" is user "u", password "p@q", host "h".
    size_t at = auth.rfind('@');
    std::string_view host = auth;
    if (at != std::string_view::npos) {
      std::string_view ui = auth.substr(0, at);
      for (char c : ui)
        if (!ValidUserinfoChar(c)) return fail("net/url: invalid userinfo");
      // Split before decoding, so that an escaped colon (%3A) stays part of the user name.
      size_t colon = ui.find(':');
      std::string_view un = ui.substr(0, colon);
      if (!Unescape(un, &u.user)) return fail("invalid URL escape");
      u.hasUser = true;
      if (colon != std::string_view::npos) {
        if (!Unescape(ui.substr(colon + 1), &u.password)) return fail("invalid URL escape");
        u.hasPassword = true;
      }
      host = auth.substr(at + 1);
    }
    // The port, when present, must be digits only.
    std::string_view portPart;
    if (!host.empty() && host.front() == '[') {
      size_t e = host.find(']');
      if (e == std::string_view::npos) return fail("missing ']' in host");
      std::string_view after = host.substr(e + 1);
      if (!after.empty() && after.front() != ':')
        return fail("invalid port \"" + std::string(after) + "\" after host");
      portPart = after;
    } else {
      size_t c = host.rfind(':');
      if (c != std::string_view::npos) portPart = host.substr(c);
      // "::1:8125" is refused here, since "::1" is left before the last colon; IPv6 needs
      // brackets.
      if (host.substr(0, c == std::string_view::npos ? host.size() : c).find(':') !=
          std::string_view::npos)
        return fail("invalid port \"" + std::string(portPart) + "\" after host");
    }
    // Starts after the colon. "host:" passes with an empty port, and the range is not checked.
    for (size_t i = 1; i < portPart.size(); ++i)
      if (!isdigit(static_cast<unsigned char>(portPart[i])))
        return fail("invalid port \"" + std::string(portPart) + "\" after host");
    u.host = std::string(host);
  } else {
    u.rest = std::string(rest);
  }
  return u;
}

std::expected<URL, Error> ParseProxyURL(std::string_view raw) {
  size_t start = raw.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return ParseURL(raw);
  std::string text(raw.substr(0, start));
  for (size_t i = start; i < at; ++i) {
    char c = raw[i];
    bool escape = c == '%' ? !(i + 2 < at && Unhex(raw[i + 1]) >= 0 && Unhex(raw[i + 2]) >= 0)
                           : !ValidUserinfoChar(c);
    // Control characters stay raw so that ParseURL still rejects them.
    if (escape && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      text += '%';
      text += kHex[static_cast<unsigned char>(c) >> 4];
      text += kHex[c & 0xf];
    } else {
      text += c;
    }
  }
  text += raw.substr(at);
  return ParseURL(text);
}

}  // namespace twa::xnet
