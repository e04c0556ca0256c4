// The cloud parameter store client (AWS Systems Manager Parameter Store) that
// the option registry reads through: GetParametersByPath, not recursive,
// decrypted, one page per call, signed with AWS Signature V4.
//
// Region: AWS_REGION, AWS_DEFAULT_REGION, else the shared config file
// (AWS_CONFIG_FILE or ~/.aws/config, profile AWS_PROFILE or "default").
// Credentials: the environment, then the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, same profile), then the
// instance metadata service (IMDSv2) unless AWS_EC2_METADATA_DISABLED is
// true. Endpoints: AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, else the regional
// one; AWS_EC2_METADATA_SERVICE_ENDPOINT for the metadata service. All
// requests go through the process-wide transport. Used from one thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "api/replies.h"
#include "config/paramstore.h"

namespace twa::api {

class SsmClient : public config::ParameterStore {
 public:
  std::expected<config::ParameterPage, Error> GetParametersByPath(const std::string& path,
                                                                  const std::string& next_token) override;

  // Exposed for tests and diagnostics.
  std::expected<std::string, Error> Region();
  std::expected<AwsCredentials, Error> Credentials();
  std::string Endpoint(const std::string& region) const;

 private:
  std::optional<AwsCredentials> cached_;
};

// The registry's factory: a client with the default region and credentials
// chain (both are resolved on first use, as the SDKs do).
std::expected<std::unique_ptr<config::ParameterStore>, Error> NewParameterStore();

// Reads one key of one profile of an INI file ("" when absent). In the
// config file profiles other than "default" are written "[profile name]".
std::string ReadAwsIni(const std::string& path, const std::string& profile, const std::string& key,
                       bool configFile);

}  // namespace twa::api
