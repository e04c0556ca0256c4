/*
 * Reads pages of parameters from AWS Systems Manager. GetParametersByPath resolves the region,
 * then the credentials, then sends one signed POST and leaves the reply to ParseParametersReply.
 * The region and any environment or file credentials are looked up again for each page, while
 * credentials from the instance metadata service are kept in cached_, which has no lock. A step
 * that fails returns its error at once, so nothing is sent to the store without a region and a key
 * pair.
 */
#include "api/paramstore.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "xnet/transport.h"

namespace twa::api {

namespace {

using nlohmann::json;

constexpr const char* kDefaultImdsEndpoint = "http://169.254.169.254";
// Applies to each metadata request separately, so the three in FromImds can together take about 15
// s.
constexpr auto kImdsTimeout = std::chrono::seconds(5);

// Unset and empty variables look the same to callers, which test for empty to move on to their
// next source.
std::string GetEnv(const char* n) {
  const char* v = getenv(n);
  return v ? v : "";
}

std::string Home() {
  std::string h = GetEnv("HOME");
  return h.empty() ? "/root" : h;
}

std::string Profile() {
  std::string p = GetEnv("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

// Once a first non-blank character is found the search from the end must succeed too, so b is
// never below a.
std::string Trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The cast matters because tolower is undefined for negative char values other than EOF.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Makes three requests that depend on each other: a session token, the role name, then that role's
// credentials. The first failure ends the chain, its reason put behind a common prefix.
std::expected<AwsCredentials, Error> FromImds() {
  std::string base = GetEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kDefaultImdsEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto fail = [](const std::string& why) {
    return std::unexpected(Error("no EC2 IMDS role found, " + why));
  };
  xnet::HttpRequest tok;
  tok.method = "PUT";
  tok.url = base + "/latest/api/token";
  // The token is asked for six hours (21600 s) but serves only the two requests below.
  tok.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  tok.hasBody = true;
  tok.timeout = kImdsTimeout;
  auto t = xnet::RoundTrip(tok);
  if (!t) return fail(t.error().Message());
  if (t->statusCode != 200) return fail("metadata token request failed with " + t->status);
  std::string token = Trim(t->body);

  xnet::HttpRequest roles;
  roles.url = base + "/latest/meta-data/iam/security-credentials/";
  roles.headers = {{"X-aws-ec2-metadata-token", token}};
  roles.timeout = kImdsTimeout;
  auto r = xnet::RoundTrip(roles);
  if (!r) return fail(r.error().Message());
  if (r->statusCode != 200) return fail("role list request failed with " + r->status);
  // Only the first line's role is used. Without a newline find gives npos and substr keeps the
  // whole body.
  std::string role = Trim(r->body.substr(0, r->body.find('\n')));
  if (role.empty()) return fail("no role attached to the instance");

  // The copy brings the token header and timeout along, and its URL already ends in a slash, so
  // the role name can be appended directly.
  xnet::HttpRequest creds = roles;
  creds.url += role;
  auto c = xnet::RoundTrip(creds);
  if (!c) return fail(c.error().Message());
  if (c->statusCode != 200) return fail("credentials request failed with " + c->status);
  auto out = ParseImdsCredentials(c->body);
  if (!out) return fail(out.error());
  return *out;
}

}  // namespace

// The first match wins. Key must be passed in lower case, since only the file's side is lowered
// before comparing.
std::string ReadAwsIni(const std::string& path, const std::string& profile, const std::string& key,
                       bool configFile) {
  std::ifstream f(path);
  if (!f) return {};
  // Profile "dev" is looked up as "profile dev" in the config file but as "dev" in the credentials
  // file.
  std::string want = configFile && profile != "default" ? "profile " + profile : profile;
  std::string line, section;
  while (std::getline(f, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A single character cannot be both brackets, so size() - 2 does not wrap below zero.
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    if (section != want) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splitting at the first '=' keeps any later ones in the value, such as the padding of a
    // base64 token.
    if (Lower(Trim(line.substr(0, eq))) == key) return Trim(line.substr(eq + 1));
  }
  return {};
}

std::expected<std::string, Error> SsmClient::Region() {
  for (const char* n : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string v = GetEnv(n);
    if (!v.empty()) return v;
  }
  std::string file = GetEnv("AWS_CONFIG_FILE");
  if (file.empty()) file = Home() + "/.aws/config";
  std::string r = ReadAwsIni(file, Profile(), "region", true);
  if (!r.empty()) return r;
  return std::unexpected(Error("operation error SSM: GetParametersByPath, failed to resolve service endpoint, an AWS region is required, but was not found"));
}

std::expected<AwsCredentials, Error> SsmClient::Credentials() {
  // Credentials that expire at 12:00 are fetched again from 11:55 on; without an expiry they stay
  // for the client's lifetime. While they are valid, the environment and files are not consulted.
  if (cached_ && (!cached_->expires || std::chrono::system_clock::now() + std::chrono::minutes(5) < *cached_->expires))
    return *cached_;
  AwsCredentials c;
  c.accessKeyId = GetEnv("AWS_ACCESS_KEY_ID");
  c.secretAccessKey = GetEnv("AWS_SECRET_ACCESS_KEY");
  if (!c.accessKeyId.empty() && !c.secretAccessKey.empty()) {
    c.sessionToken = GetEnv("AWS_SESSION_TOKEN");
    c.source = "environment";
    return c;
  }
  std::string file = GetEnv("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) file = Home() + "/.aws/credentials";
  // Both halves are overwritten, so a lone key ID from the environment is not paired with a secret
  // from the file.
  c.accessKeyId = ReadAwsIni(file, Profile(), "aws_access_key_id", false);
  c.secretAccessKey = ReadAwsIni(file, Profile(), "aws_secret_access_key", false);
  if (!c.accessKeyId.empty() && !c.secretAccessKey.empty()) {
    c.sessionToken = ReadAwsIni(file, Profile(), "aws_session_token", false);
    c.source = "shared file";
    return c;
  }
  if (Lower(GetEnv("AWS_EC2_METADATA_DISABLED")) == "true")
    return std::unexpected(Error("failed to refresh cached credentials, no credentials in the environment or the shared files, and the instance metadata service is disabled"));
  auto imds = FromImds();
  if (!imds) return std::unexpected(Error("failed to refresh cached credentials, " + imds.error().Message()));
  cached_ = *imds;
  return *imds;
}

// Trailing slashes are stripped before one is added, so an override may be written with or without
// them.
std::string SsmClient::Endpoint(const std::string& region) const {
  std::string e = GetEnv("AWS_ENDPOINT_URL_SSM");
  if (e.empty()) e = GetEnv("AWS_ENDPOINT_URL");
  if (e.empty()) e = "https://ssm." + region + ".amazonaws.com";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e + "/";
}

std::expected<config::ParameterPage, Error> SsmClient::GetParametersByPath(const std::string& path,
                                                                           const std::string& next_token) {
  const std::string op = "operation error SSM: GetParametersByPath, ";
  auto region = Region();
  // Passed on unchanged because Region's error already begins with the operation text.
  if (!region) return std::unexpected(region.error());
  auto creds = Credentials();
  if (!creds) return std::unexpected(Error(op + "get identity: get credentials: " + creds.error().Message()));
  json body = {{"Path", path}, {"Recursive", false}, {"WithDecryption", true}};
  // The first page has no token, and the field is then left out rather than sent empty.
  if (!next_token.empty()) body["NextToken"] = next_token;
  xnet::HttpRequest req;
  req.method = "POST";
  req.url = Endpoint(*region);
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  if (!creds->sessionToken.empty()) req.headers.emplace_back("X-Amz-Security-Token", creds->sessionToken);
  req.body = body.dump();
  req.hasBody = true;
  // Signature V4 covers the region, so this must be the region the endpoint was built from; for
  // us-east-1 it reads "aws:amz:us-east-1:ssm".
  req.awsSigV4 = "aws:amz:" + *region + ":ssm";
  req.awsKeySecret = creds->accessKeyId + ":" + creds->secretAccessKey;
  auto r = xnet::RoundTrip(req);
  if (!r) return std::unexpected(Error(op + "https response error: " + r.error().Message()));
  return ParseParametersReply(r->statusCode, r->body, r->Header("x-amzn-RequestId"));
}

// Construction looks nothing up, so a missing region or key shows only at the first
// GetParametersByPath call.
std::expected<std::unique_ptr<config::ParameterStore>, Error> NewParameterStore() {
  return std::make_unique<SsmClient>();
}

}  // namespace twa::api
