// The Redis command table behind Digest. Immutable after first use.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/hash.h"

namespace twa::redis::internal {

inline constexpr uint32_t kAnyArgs = 0xFFFFFFFF;

// Subcommand names; the empty name marks that an unknown first argument is an
// ordinary argument rather than an unknown subcommand.
using SubCmdSet = std::unordered_set<std::string_view, TextHash>;

struct redisCmdType {
  const SubCmdSet* subCmd = nullptr;  // none when null
  uint32_t minArgs = 0;
  uint32_t maxArgs = 0;
  // Kept argument positions, ascending; {-1} keeps every argument.
  std::vector<int> digest;
};

using CommandTable = std::unordered_map<std::string_view, redisCmdType, TextHash>;

const CommandTable& Commands();

// The entry of a lower-case command name, or null: what Commands().find
// gives, in a few loads (every command looks its name up).
const CommandTable::value_type* FindCommand(std::string_view name);

}  // namespace twa::redis::internal
