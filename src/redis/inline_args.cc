#include "redis/inline_args.h"

namespace twa::redis {
namespace {

// isspace() in the C locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The byte a backslash escape in double quotes stands for.
char Unescaped(char c) {
  static constexpr std::string_view kFrom = "nrtba";
  static constexpr std::string_view kTo = "\n\r\t\b\a";
  const size_t i = kFrom.find(c);
  return i == std::string_view::npos ? c : kTo[i];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

InlineSplit SplitInlineArgs(std::string_view line, std::vector<std::string>* args) {
  args->clear();
  if (const size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  const size_t n = line.size();
  // at(i) reads past the end as NUL, like the server's C string.
  auto at = [&](size_t i) { return i < n ? line[i] : '\0'; };
  size_t p = 0;
  while (true) {
    while (p < n && IsBlank(line[p])) ++p;
    if (p >= n) return InlineSplit::kOk;
    std::string current;
    char quote = 0;  // the quote the argument is inside, if any
    bool done = false;
    while (!done) {
      const char c = at(p);
      if (quote == '"' && c == '\\' && at(p + 1) == 'x' && HexValue(at(p + 2)) >= 0 &&
          HexValue(at(p + 3)) >= 0) {
        current.push_back(static_cast<char>(HexValue(at(p + 2)) * 16 + HexValue(at(p + 3))));
        p += 3;
      } else if (quote == '"' && c == '\\' && at(p + 1) != '\0') {
        ++p;
        current.push_back(Unescaped(line[p]));
      } else if (quote == '\'' && c == '\\' && at(p + 1) == '\'') {
        ++p;
        current.push_back('\'');
      } else if (quote != 0 && c == quote) {
        // A closing quote ends the argument: a blank or the end must follow.
        if (at(p + 1) != '\0' && !IsBlank(at(p + 1))) break;
        done = true;
      } else if (quote != 0) {
        if (c == '\0') break;  // never closed
        current.push_back(c);
      } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0') {
        done = true;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        current.push_back(c);
      }
      if (p < n) ++p;
    }
    if (!done) {
      args->clear();
      return InlineSplit::kUnbalanced;
    }
    args->push_back(std::move(current));
  }
}

}  // namespace twa::redis
