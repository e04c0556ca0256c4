// Reading the replies of outside services: the parameter store, the instance
// metadata service and the API's stored configuration. Any text gets a value
// or an error, never a fault: a reply of the wrong shape is not a crash.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/paramstore.h"

namespace twa::api {

// How deep the arrays and objects of a reply may nest.
inline constexpr int kMaxReplyDepth = 64;

// A reply's JSON text decoded, refused with an error past maxDepth levels of
// nesting (a bound on what a hostile reply makes us build) or when invalid.
std::expected<nlohmann::json, Error> ParseReplyJSON(std::string_view body, int maxDepth = kMaxReplyDepth);

struct AwsCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  std::optional<std::chrono::system_clock::time_point> expires;
  std::string source;  // "environment", "shared file", "instance metadata"
};

// One GetParametersByPath reply (status code, body, x-amzn-RequestId). Errors
// read like the SDK's, starting "operation error SSM: GetParametersByPath, ".
std::expected<config::ParameterPage, Error> ParseParametersReply(int status, std::string_view body,
                                                                 std::string_view requestId);

// The instance metadata service's credentials document; the error is the
// reason ("invalid credentials document").
std::expected<AwsCredentials, std::string> ParseImdsCredentials(std::string_view body);

// The option values of a decoded GetConfig reply (an object of texts; null
// means none). Other shapes set *err as Go's decoder words it, unless *err is
// already set; values that are texts are kept either way.
std::map<std::string, std::string> ConfigValues(const nlohmann::json& reply, Error* err);

}  // namespace twa::api
