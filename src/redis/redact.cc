#include "redis/redact.h"

#include "redis/inline_args.h"
#include "redis/internal/text.h"

namespace twa::redis {
namespace {

using internal::EqualFold;

bool ContainsFold(std::string_view a, std::string_view lower) {
  if (a.size() < lower.size()) return false;
  for (size_t i = 0; i + lower.size() <= a.size(); ++i) {
    if (EqualFold(a.substr(i, lower.size()), lower)) return true;
  }
  return false;
}

// A setting whose value is a secret: the server's own sensitive settings
// (requirepass, masterauth, tls-key-file-pass, tls-client-key-file-pass;
// sentinel's auth-pass and sentinel-pass) and anything else named "pass".
bool SensitiveSetting(std::string_view name) {
  name = internal::TrimSpace(name);
  // masterauth does not contain "pass", so it needs a test of its own.
  return EqualFold(name, "requirepass") || EqualFold(name, "masterauth") ||
         ContainsFold(name, "pass");
}

bool Is(std::string_view word, std::string_view lower) {
  return EqualFold(internal::TrimSpace(word), lower);
}

// Marks the credentials among the words of a command as the server parsed it
// (w[0] is the command name). The server's own rules, read generously: an
// option the server would refuse still hides what follows it.
bool CredentialArgs(std::span<const std::string_view> w, std::vector<bool>* redact) {
  if (w.empty()) return false;
  bool any = false;
  auto mark = [&](size_t i) {
    if (i >= w.size()) return;
    if (!any) redact->assign(w.size(), false);
    (*redact)[i] = true;
    any = true;
  };
  // Name/value pairs from w[from] on: the values of sensitive names.
  auto settings = [&](size_t from) {
    for (size_t i = from; i + 1 < w.size(); i += 2) {
      if (SensitiveSetting(w[i])) mark(i + 1);
    }
  };
  const std::string_view cmd = w[0];
  if (Is(cmd, "auth")) {
    for (size_t i = 1; i < w.size(); ++i) mark(i);
  } else if (Is(cmd, "hello")) {
    // HELLO [protover] [AUTH username password] [SETNAME name]: the server
    // refuses a missing version, but the password went by all the same.
    for (size_t i = 1; i < w.size(); ++i) {
      if (Is(w[i], "auth")) {
        mark(i + 1);
        mark(i + 2);
        i += 2;
      } else if (Is(w[i], "setname")) {
        ++i;
      }
    }
  } else if (Is(cmd, "migrate")) {
    // MIGRATE host port key db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw] [KEYS k...]
    for (size_t i = 6; i < w.size(); ++i) {
      if (Is(w[i], "auth")) {
        mark(i + 1);
        ++i;
      } else if (Is(w[i], "auth2")) {
        mark(i + 1);
        mark(i + 2);
        i += 2;
      } else if (Is(w[i], "keys")) {
        break;  // key names follow, whatever they are called
      }
    }
  } else if (Is(cmd, "acl")) {
    // Every rule: ">pw", "<pw", "#hash", "!hash" and whatever else.
    if (w.size() > 1 && Is(w[1], "setuser")) {
      for (size_t i = 3; i < w.size(); ++i) mark(i);
    }
  } else if (Is(cmd, "config")) {
    if (w.size() > 1 && Is(w[1], "set")) settings(2);
  } else if (Is(cmd, "sentinel")) {
    // SENTINEL SET master name value ..., SENTINEL CONFIG SET name value ...
    if (w.size() > 1 && Is(w[1], "set")) {
      settings(3);
    } else if (w.size() > 2 && Is(w[1], "config") && Is(w[2], "set")) {
      settings(3);
    }
  }
  return any;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsQuote(char c) { return c == '"' || c == '\''; }

// Whether the server could read the text as more than the one word it is.
bool NeedsSplit(std::string_view s) {
  for (char c : s) {
    if (IsBlank(c) || IsQuote(c) || c == '\0') return true;
  }
  return false;
}

// Whether the command's first word may name a credential verb: a word with
// quotes may spell any name, so only the full split can tell.
bool MayCarryCredentials(std::string_view command) {
  size_t b = 0;
  while (b < command.size() && IsBlank(command[b])) ++b;
  size_t e = b;
  while (e < command.size() && !IsBlank(command[e])) {
    if (IsQuote(command[e])) return true;
    ++e;
  }
  return IsCredentialVerb(command.substr(b, e - b));
}

void SplitAtBlanks(std::string_view s, std::vector<std::string>* out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > b) out->emplace_back(s.substr(b, i - b));
  }
}

// A line the server refuses still showed its words: one that starts with
// what may be a credential verb hides every argument.
bool BrokenLineMayCarryCredentials(std::string_view first) {
  std::string name;
  for (char c : first) {
    if (c == '\\') return true;  // an escape may spell any name
    if (!IsQuote(c)) name += c;
  }
  return IsCredentialVerb(name);
}

std::string Joined(const CredentialScan& scan, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += scan.secret[i] ? kRedacted : scan.argv[i];
  }
  return out;
}

}  // namespace

bool IsCredentialVerb(std::string_view word) {
  switch (word.size()) {
    case 3:
      return EqualFold(word, "acl");
    case 4:
      return EqualFold(word, "auth");
    case 5:
      return EqualFold(word, "hello");
    case 6:
      return EqualFold(word, "config");
    case 7:
      return EqualFold(word, "migrate");
    case 8:
      return EqualFold(word, "sentinel");
    default:
      return false;
  }
}

bool ScanCredentials(std::string_view command, std::span<const std::string_view> args,
                     CredentialScan* scan) {
  scan->split.clear();
  scan->argv.clear();
  scan->unbalanced = false;
  if (!MayCarryCredentials(command)) return false;
  if (NeedsSplit(command)) {
    // The server ends a line at a NUL byte and never splits it.
    if (command.find('\0') != std::string_view::npos ||
        SplitInlineArgs(command, &scan->split) != InlineSplit::kOk) {
      scan->unbalanced = true;
      SplitAtBlanks(command, &scan->split);
    }
    scan->argv.assign(scan->split.begin(), scan->split.end());
  } else {
    scan->argv.push_back(command);
  }
  scan->fromText = scan->argv.size();
  scan->argv.insert(scan->argv.end(), args.begin(), args.end());
  if (scan->argv.empty()) return false;
  if (scan->unbalanced) {
    if (scan->argv.size() < 2 || !BrokenLineMayCarryCredentials(scan->argv[0])) return false;
    scan->secret.assign(scan->argv.size(), true);
    scan->secret[0] = false;
    return true;
  }
  return CredentialArgs(scan->argv, &scan->secret);
}

std::optional<std::string> RedactedCommandText(std::string_view command,
                                               std::span<const std::string_view> args) {
  thread_local CredentialScan scan;
  if (!ScanCredentials(command, args, &scan)) return std::nullopt;
  return std::string(internal::TrimSpace(Joined(scan, 0, scan.argv.size())));
}

RedisPacket RedactedPacket(const RedisPacket& m) {
  RedisPacket c = m;
  if (m.msg == MSG_STRING) {
    if (auto t = RedactedCommandText(m.text, {})) c.text = std::move(*t);
    return c;
  }
  if (m.msg != MSG_ARRAY || m.array.empty()) return c;
  // The command array: the name (possibly a whole inline-like line) and the
  // remaining elements as arguments.
  const RedisPacket& first = m.array[0];
  // An array as the first element is the command, with its own arguments.
  if (first.msg == MSG_ARRAY) {
    c.array[0] = RedactedPacket(first);
    return c;
  }
  if (first.msg != MSG_STRING) return c;
  std::vector<std::string_view> args;
  std::vector<std::string> nums;
  nums.reserve(m.array.size());
  for (size_t i = 1; i < m.array.size(); ++i) {
    const auto& e = m.array[i];
    if (e.msg == MSG_STRING) {
      args.push_back(e.text);
    } else if (e.msg == MSG_INTEGER) {
      nums.push_back(std::to_string(e.integer));
      args.push_back(nums.back());
    } else {
      args.push_back("?");
    }
  }
  CredentialScan scan;
  if (!ScanCredentials(first.text, args, &scan)) return c;
  bool inText = false;
  for (size_t i = 0; i < scan.fromText; ++i) inText = inText || scan.secret[i];
  if (inText) c.array[0].text = Joined(scan, 0, scan.fromText);
  for (size_t k = 0; k < args.size(); ++k) {
    if (scan.secret[scan.fromText + k]) {
      RedisPacket& e = c.array[k + 1];
      e.msg = MSG_STRING;
      e.text = kRedacted;
    }
  }
  return c;
}

}  // namespace twa::redis
