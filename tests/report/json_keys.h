// The keys the JSON report documents, object by object.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace twa::report::jsonkeys {

using Keys = std::set<std::string>;

// These sets are compared for equality with the keys found in the output, so a key added to the
// report or dropped from it fails until its set here is changed too.
inline const Keys kTop = {"start",       "end",           "span_s",   "time_is",  "commands",
                          "connections", "verbs",         "digests",  "blocking", "errors",
                          "errors_by_class", "errors_by_digest", "slowest",   "largest_replies", "clients", "keys",
                          "histogram",   "unaccounted", "losses"};
// The verb's name is missing here because verbs is an object keyed by that name, while a digest is
// an array element and carries its verb as a field.
inline const Keys kVerb = {"calls",  "total_us", "mean_us", "p50_us",
                           "p99_us", "max_us",   "errors",  "errors_by_class"};
inline const Keys kDigest = {"id",       "digest",           "verb",            "calls",
                             "total_us", "mean_us",          "p50_us",          "p99_us",
                             "max_us",   "reply_bytes_mean", "reply_bytes_max", "errors",
                             "errors_by_class", "examples"};
inline const Keys kSlow = {"time_us", "at",      "client",     "verb",
                           "digest",  "command", "command_cut"};
inline const Keys kLargeReply = {"bytes", "client", "verb", "digest", "command", "command_cut"};
inline const Keys kClient = {"address", "calls", "total_us"};
inline const Keys kKey = {"key", "verbs", "calls", "total_us"};
inline const Keys kBand = {"band", "count"};
inline const Keys kUnaccounted = {"untimed",      "unknown_commands", "holes",
                                  "hole_bytes",   "discarded_bytes",  "unmeasured_replies",
                                  "resyncs",      "keys_untracked",   "digests_untracked",
                                  "decode_errors", "encrypted_connections"};

// Takes the names of one level; nested objects need a call of their own. An empty object or a null
// gives an empty set, and a filled array makes key() throw.
inline Keys KeysOf(const nlohmann::json& o) {
  Keys k;
  for (auto it = o.begin(); it != o.end(); ++it) k.insert(it.key());
  return k;
}

}  // namespace twa::report::jsonkeys
