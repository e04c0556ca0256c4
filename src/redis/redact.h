// Credentials in commands. Query texts and log lines that show a command
// replace credential arguments with "(redacted)", the way Redis itself does in
// MONITOR and SLOWLOG: the arguments of AUTH, HELLO's AUTH username and
// password, MIGRATE's AUTH password and AUTH2 username and password, the
// rules of ACL SETUSER, and CONFIG SET values of settings named requirepass,
// masterauth or containing "pass". Digests are not affected.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/resp.h"

namespace twa::redis {

inline constexpr std::string_view kRedacted = "(redacted)";

// Marks (*redact)[i] for every word that is a credential; words[0] is the
// command name. Returns whether any word is marked. Cheap when words[0] is
// none of the commands above.
bool CredentialWords(std::span<const std::string_view> words, std::vector<bool>* redact);

// Whether the command's name is one whose arguments may be credentials.
bool MayCarryCredentials(std::string_view command);
// Whether a command name (one word, any case) is one of those.
bool IsCredentialVerb(std::string_view word);

// The command text "command args..." (command split at spaces, like the
// digest does) with credentials redacted, words joined by single spaces;
// nullopt when the command carries no credentials.
std::optional<std::string> RedactedCommandText(std::string_view command,
                                               std::span<const std::string_view> args);

// A copy of a parsed message safe to log: an inline command line or a
// command array with its credential arguments replaced.
RedisPacket RedactedPacket(const RedisPacket& m);

}  // namespace twa::redis
