// Which commands block (their response time is a wait, not work) and which
// class an error reply belongs to.
#pragma once

#include <span>
#include <string_view>

namespace twa::report {

// Whether the command (lower-case verb, its arguments) may wait for data or
// replicas: BLPOP and the other blocking list and sorted-set pops, XREAD and
// XREADGROUP with BLOCK, WAIT and WAITAOF.
bool IsBlocking(std::string_view verb, std::span<const std::string_view> args);

// The class of an error reply from the first bytes of its text: its first
// word when it is one Redis uses ("ERR", "WRONGTYPE", "MOVED", ...),
// "other" otherwise.
std::string_view ErrorClass(std::string_view start);

}  // namespace twa::report
