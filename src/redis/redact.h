// Credentials in commands. Every output that shows a command or a digest of
// one (query texts, digests, samples, the query log, log lines, the report)
// hides the arguments the Redis server itself treats as credentials, decided
// on the command as the server parses it: an inline line is split the way the
// server splits it (quotes, escapes, tabs), so no spelling the server accepts
// slips past. The credentials: every argument of AUTH; the user name and
// password after HELLO's AUTH (with or without a protocol version);
// MIGRATE's AUTH password and AUTH2 user name and password; every rule of
// ACL SETUSER; the values of CONFIG SET, SENTINEL SET and SENTINEL CONFIG SET
// for settings named requirepass or masterauth or containing "pass"
// (tls-key-file-pass, auth-pass, sentinel-pass).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/resp.h"

namespace twa::redis {

inline constexpr std::string_view kRedacted = "(redacted)";

// Whether a command name (one word, any case) is one whose arguments may be
// credentials.
bool IsCredentialVerb(std::string_view word);

// A command with its credentials found.
struct CredentialScan {
  std::vector<std::string> split;      // the words of a command text that needed splitting
  std::vector<std::string_view> argv;  // the command's words, the name first
  // How many of argv came from the command text: 1 when it was one word.
  size_t fromText = 0;
  std::vector<bool> secret;  // per argv word; meaningful when the scan returned true
  // The server refuses the line (unbalanced quotes, a NUL byte): argv is
  // then the text split at blanks, and every argument counts as a secret.
  bool unbalanced = false;
};

// The one redaction rule. command is a command name or a whole inline line
// (a text holding blanks or quotes is split as the server splits an inline
// request), args the arguments that follow it. Fills *scan and returns
// whether any word is a credential. Cheap when the command's first word is
// no credential verb.
bool ScanCredentials(std::string_view command, std::span<const std::string_view> args,
                     CredentialScan* scan);

// The command text "command args..." safe to show: its words as the server
// parses them, joined by single spaces, credentials replaced by "(redacted)";
// nullopt when the command carries no credentials (show it as it is).
std::optional<std::string> RedactedCommandText(std::string_view command,
                                               std::span<const std::string_view> args);

// A copy of a parsed message safe to log: an inline command line or a
// command array with its credential words replaced.
RedisPacket RedactedPacket(const RedisPacket& m);

}  // namespace twa::redis
