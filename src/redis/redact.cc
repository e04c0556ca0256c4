/*
 * Finds the credential words of a command and replaces them with a marker. SplitWords flattens a
 * command line and its arguments into one word list, CredentialWords marks positions in that list,
 * and the text and packet functions rebuild their input from the marks. The marks mean something
 * only after CredentialWords has returned true, so its callers here test the result first.
 */
#include "redis/redact.h"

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

bool SensitiveSetting(std::string_view name) {
  name = internal::TrimSpace(name);
  // masterauth does not contain "pass", so it needs a test of its own.
  return EqualFold(name, "requirepass") || EqualFold(name, "masterauth") ||
         ContainsFold(name, "pass");
}

// The words are views into command and args, which must outlive their use. Empty pieces of command
// are dropped, while each argument stays one word even if it holds spaces.
void SplitWords(std::string_view command, std::span<const std::string_view> args,
                std::vector<std::string_view>* w) {
  w->clear();
  while (true) {
    size_t sp = command.find(' ');
    std::string_view piece = internal::TrimSpace(command.substr(0, sp));
    if (!piece.empty()) w->push_back(piece);
    if (sp == std::string_view::npos) break;
    command.remove_prefix(sp + 1);
  }
  w->insert(w->end(), args.begin(), args.end());
}

}  // namespace

bool CredentialWords(std::span<const std::string_view> w, std::vector<bool>* redact) {
  if (w.empty()) return false;
  std::string_view cmd = internal::TrimSpace(w[0]);
  bool any = false;
  auto mark = [&](size_t i) {
    if (i >= w.size()) return;
    // The first mark sizes and clears the vector; with no mark it keeps whatever an earlier call
    // left.
    if (!any) redact->assign(w.size(), false);
    (*redact)[i] = true;
    any = true;
  };
  if (EqualFold(cmd, "auth")) {
    for (size_t i = 1; i < w.size(); ++i) mark(i);
  } else if (EqualFold(cmd, "hello")) {
    // HELLO [protover [AUTH username password] [SETNAME name]]
    for (size_t i = 2; i < w.size(); ++i) {
      // Values are stepped over so they are not read as keywords: in HELLO 3 AUTH bob pw SETNAME
      // auth, words 3 and 4 are marked and the client name is skipped.
      if (EqualFold(w[i], "auth")) {
        mark(i + 1);
        mark(i + 2);
        i += 2;
      } else if (EqualFold(w[i], "setname")) {
        ++i;
      }
    }
  } else if (EqualFold(cmd, "migrate")) {
    // MIGRATE host port key db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw] [KEYS k...]
    for (size_t i = 6; i < w.size(); ++i) {
      if (EqualFold(w[i], "auth")) {
        mark(i + 1);
        ++i;
      } else if (EqualFold(w[i], "auth2")) {
        mark(i + 1);
        mark(i + 2);
        i += 2;
      } else if (EqualFold(w[i], "keys")) {
        break;  // key names follow, whatever they are called
      }
    }
  } else if (EqualFold(cmd, "acl")) {
    if (w.size() > 1 && EqualFold(internal::TrimSpace(w[1]), "setuser")) {
      // Word 2 is the user name and stays readable.
      for (size_t i = 3; i < w.size(); ++i) mark(i);
    }
  } else if (EqualFold(cmd, "config")) {
    if (w.size() > 1 && EqualFold(internal::TrimSpace(w[1]), "set")) {
      for (size_t i = 2; i + 1 < w.size(); i += 2) {
        if (SensitiveSetting(w[i])) mark(i + 1);
      }
    }
  }
  return any;
}

// Has to list every command that CredentialWords handles, because RedactedCommandText gives up
// before marking when this says no.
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
    default:
      return false;
  }
}

bool MayCarryCredentials(std::string_view command) {
  command = internal::TrimSpace(command);
  return IsCredentialVerb(command.substr(0, command.find(' ')));
}

std::optional<std::string> RedactedCommandText(std::string_view command,
                                               std::span<const std::string_view> args) {
  if (!MayCarryCredentials(command)) return std::nullopt;
  // Kept per thread to reuse storage; the views left in w after a return may dangle, and
  // SplitWords clears them before the next use.
  thread_local std::vector<std::string_view> w;
  thread_local std::vector<bool> marks;
  SplitWords(command, args, &w);
  if (!CredentialWords(w, &marks)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i > 0) out += ' ';
    out += marks[i] ? kRedacted : w[i];
  }
  return std::string(internal::TrimSpace(out));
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
  // args holds views into these strings, so nums must not reallocate: moving a short string would
  // leave its view dangling.
  nums.reserve(m.array.size());
  for (size_t i = 1; i < m.array.size(); ++i) {
    const auto& e = m.array[i];
    if (e.msg == MSG_STRING) {
      args.push_back(e.text);
    } else if (e.msg == MSG_INTEGER) {
      nums.push_back(std::to_string(e.integer));
      args.push_back(nums.back());
    } else {
      // A placeholder keeps one word per element, which the index mapping below relies on.
      args.push_back("?");
    }
  }
  std::vector<std::string_view> w;
  SplitWords(first.text, args, &w);
  std::vector<bool> marks;
  if (!CredentialWords(w, &marks)) return c;
  // Words from the first element's own text, then one per argument element.
  size_t inFirst = w.size() - args.size();
  bool firstHit = false;
  for (size_t i = 0; i < inFirst; ++i) firstHit = firstHit || marks[i];
  if (firstHit) c.array[0].text = *RedactedCommandText(first.text, {});
  for (size_t k = 0; k < args.size(); ++k) {
    // With "CONFIG SET" as the first element and requirepass and its value as arguments, inFirst
    // is 2, marks[3] is set, and k = 1 selects array[2].
    if (marks[inFirst + k]) {
      RedisPacket& e = c.array[k + 1];
      e.msg = MSG_STRING;
      e.text = kRedacted;
    }
  }
  return c;
}

}  // namespace twa::redis
