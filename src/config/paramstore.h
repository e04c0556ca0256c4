// The cloud parameter store as the registry reads it: parameters directly
// under one path, secure values decrypted, one page per call. A real client
// (with the platform's credentials and region) implements this interface.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace twa::config {

struct Parameter {
  std::string name;                  // full name, path included
  std::optional<std::string> value;  // absent counts as empty text
};

struct ParameterPage {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty when this is the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // Parameters directly under `path` (not recursive), decrypted; next_token is
  // empty for the first page. A service error, or a response without content,
  // is returned as an error. Called on the registry's thread only.
  virtual std::expected<ParameterPage, Error> GetParametersByPath(
      const std::string& path, const std::string& next_token) = 0;
};

// Creates a client; an error, or a null client ("failed to create ssm client").
using ParameterStoreFactory =
    std::function<std::expected<std::unique_ptr<ParameterStore>, Error>()>;

}  // namespace twa::config
