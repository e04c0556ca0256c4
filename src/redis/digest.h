// The Redis command digest: a command name and its arguments become a verb
// (the lower-case command name) and a digest (the command with values,
// numbers and generated parts replaced by "?"), and the digest text becomes
// the 64-bit query identifier.
//
// Threads. Digest may be called from any number of threads at once: the
// command table is immutable, the collapsible-prefix table is built once at
// start-up (ProcessCollapsibleSubpartPrefixes, before capture starts), and the
// digest mode is read atomically once per call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace twa::redis {

// Digest mode bits. The process-wide mode is 1 until options set it.
inline constexpr int32_t kDigestModeAggressive = 1;
inline constexpr int32_t kDigestModeHexterminator = 2;
inline constexpr int32_t kDigestModeCmdonly = 4;

int32_t GetDigestMode();
void SetDigestMode(int32_t mode);
// The `digest-mode` option's texts: "default" and "aggressive" (1),
// "hexterminator" (2), "cmdonly" (4); nullopt for anything else.
std::optional<int32_t> ParseDigestMode(std::string_view text);

// Builds the collapsible-prefix table from the `digest-pfx-collapse` option.
// Call once at start-up, before any Digest call; a later call replaces the
// table (tests only: callers of Digest must not run meanwhile).
void ProcessCollapsibleSubpartPrefixes(const std::vector<std::string>& prefixes);

struct DigestResult {
  // Empty when the command is unknown. Points into the immutable command
  // table, so it stays valid for the life of the process.
  std::string_view verb;
  std::string digest;
};

// Digests one command. `command` is the command name (or, for an inline
// command, the whole line); `args` are the further arguments as received.
DigestResult Digest(std::string_view command, std::span<const std::string_view> args);
DigestResult Digest(std::string_view command, std::span<const std::string> args);
// As Digest, writing the digest into *digest (its capacity is reused) and
// its query identifier into *id, and returning the verb; *digest and *id
// are unspecified when the verb is empty. Remembers the digests of the
// commands' shapes a thread sees most (see digest.cc).
std::string_view DigestTo(std::string_view command, std::span<const std::string_view> args,
                          std::string* digest, uint64_t* id);

// The query identifier: the first 8 bytes of the MD5 of the digest text,
// read big-endian.
uint64_t QueryIdOf(std::string_view digest);

}  // namespace twa::redis
