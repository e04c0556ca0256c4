/*
 * Sorts commands into blocking or not, and error replies into classes, by lookup in fixed tables,
 * with no state kept between calls.
 */
#include "report/classify.h"

#include <algorithm>
#include <array>

namespace twa::report {
namespace {

// Folds ASCII capitals of word only, so lower must hold none: "BLOCK" matches "block", but nothing
// matches "Block" as the second argument.
bool EqualsLower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool IsBlocking(std::string_view verb, std::span<const std::string_view> args) {
  static constexpr std::array<std::string_view, 10> kAlways = {
      "blpop",    "brpop",    "blmove", "brpoplpush", "blmpop",
      "bzpopmin", "bzpopmax", "bzmpop", "wait",       "waitaof"};
  if (std::find(kAlways.begin(), kAlways.end(), verb) != kAlways.end()) return true;
  if (verb == "xread" || verb == "xreadgroup") {
    // Options come before STREAMS; what follows it are keys and ids.
    for (std::string_view a : args) {
      // Ends the search so that a key can't pass for an option: XREAD STREAMS block 0 reads a
      // stream named block and doesn't wait.
      if (EqualsLower(a, "streams")) return false;
      if (EqualsLower(a, "block")) return true;
    }
  }
  return false;
}

std::string_view ErrorClass(std::string_view start) {
  // The classes Redis replies with (server.h, cluster and scripting).
  static constexpr std::string_view kClasses[] = {
      "ERR",        "WRONGTYPE", "MOVED",    "ASK",        "NOAUTH",      "OOM",
      "BUSY",       "NOSCRIPT",  "LOADING",  "READONLY",   "NOPERM",      "EXECABORT",
      "MASTERDOWN", "MISCONF",   "NOREPLICAS", "CROSSSLOT", "TRYAGAIN",   "CLUSTERDOWN",
      "NOGROUP",    "BUSYKEY",   "UNBLOCKED", "NOPROTO",  "WRONGPASS",  "UNKILLABLE",
      "NOTBUSY"};
  const std::string_view word = start.substr(0, start.find(' '));
  for (std::string_view c : kClasses) {
    // Returns the table's own text, not a piece of start, so the result stays valid after the
    // reply's buffer is gone.
    if (word == c) return c;
  }
  return "other";
}

}  // namespace twa::report
