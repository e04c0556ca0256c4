// Which arguments of a Redis command are keys, as Redis's own command
// table defines them: the first argument for most commands, every argument for
// MGET, DEL, EXISTS, UNLINK and the like, every other one for MSET, the keys
// counted by a numkeys argument for EVAL or ZUNIONSTORE, the first half
// after STREAMS for XREAD, a STORE destination for SORT and GEORADIUS.
//
// Stateless and immutable: safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace twa::report {

// Appends to *out the indices into args (the arguments after the command
// name) that are keys of the command; verb is the lower-case command name.
// Unknown commands and malformed argument lists (a numkeys beyond the
// arguments, say) give what can be told for sure, possibly nothing.
void KeyPositions(std::string_view verb, std::span<const std::string_view> args,
                  std::vector<size_t>* out);

// Whether the table knows the command.
bool KnowsKeysOf(std::string_view verb);

}  // namespace twa::report
