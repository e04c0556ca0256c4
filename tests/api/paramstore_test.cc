/*
 * Runs the parameter-store client against a local fake process and checks both the decoded reply
 * and the request the fake logged. SetUp clears the AWS variables, starts the fake and points the
 * endpoints at it; a test then adds the variables or files of the credential source it wants
 * before making a call. Log reads back what reached the fake, so a test can also show that a
 * request was not made. The INI reader is tested directly on a file, without the process.
 */
#include "api/paramstore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testpeers.h"
#include "xnet/transport.h"

namespace twa::api {
namespace {

using namespace testpeers;
using nlohmann::json;

// Saved and cleared before each test and restored after it. A variable that a test sets but that
// is not listed here would leak into later tests. HOME is listed because SetUp redirects it.
constexpr const char* kAwsVars[] = {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                    "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_CONFIG_FILE",
                                    "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SSM",
                                    "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_DISABLED", "HOME"};

// The fake parameter store and metadata service (tools/fakessm), which checks
// every signature with botocore. Every endpoint points at it, so nothing
// leaves loopback.
class ParamStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kAwsVars) {
      const char* v = getenv(n);
      // The optional tells an unset variable from one set to an empty text, so TearDown can
      // restore either. The value is copied because the pointer from getenv may not survive the
      // unsetenv.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
    ASSERT_FALSE(xnet::NetSetup("", false, false));
    log_ = dir_.File("ssm.log");
    pages_ = dir_.File("pages.json");
    // Each path maps to its list of pages, and "p1" leads from the first page of /app/ to the
    // second. /none/ answers with an empty body, /odd/ with valid JSON whose parameters are not
    // objects.
    WriteFile(pages_, R"({
      "/app/": [
        {"Parameters": [{"Name": "/app/max-conn", "Value": "5", "Type": "String"},
                        {"Name": "/app/api-token", "Value": "s3cret", "Type": "SecureString"}],
         "NextToken": "p1"},
        {"Parameters": [{"Name": "/app/log-level", "Value": "6"}, {"Name": "/app/empty"}]}
      ],
      "/none/": [""],
      "/odd/": [{"Parameters": [1, "x"]}]
    })");
    proc_.Start({"/usr/bin/python3", SourceDir() + "/tools/fakessm/fakessm.py", "--log", log_, "--pages", pages_,
                 "--port-file", dir_.File("port"), "--region", "eu-west-1"});
    // The fake reports its port through this file, so the endpoint cannot be built before the file
    // exists.
    ASSERT_TRUE(WaitForFile(dir_.File("port")));
    endpoint_ = "http://127.0.0.1:" + ReadFile(dir_.File("port"));
    // Keeps the user's own .aws files out of the tests and gives SharedFilesAndProfile a place to
    // write its own.
    setenv("HOME", dir_.Path().c_str(), 1);
    setenv("AWS_ENDPOINT_URL_SSM", endpoint_.c_str(), 1);
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint_.c_str(), 1);
  }
  // Also runs when an assertion in SetUp fails, so the environment is restored then too.
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }
  // Returns the logged entries of one kind, "ssm" or "imds", in file order. A log that cannot be
  // opened gives an empty list.
  std::vector<json> Log(const char* kind) {
    std::vector<json> out;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line)) {
      json j = json::parse(line);
      if (j["kind"] == kind) out.push_back(j);
    }
    return out;
  }
  void EnvCredentials() {
    setenv("AWS_ACCESS_KEY_ID", "AKIDTEST", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "secret/test/key", 1);
  }

  // Members are destroyed in reverse order, so proc_ goes before dir_, which holds the files the
  // fake works with.
  TempDir dir_;
  Process proc_;
  std::string log_, pages_, endpoint_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ParamStoreTest, PagesWithEnvironmentCredentials) {
  EnvCredentials();
  setenv("AWS_REGION", "eu-west-1", 1);
  // A different region here shows that AWS_REGION wins over AWS_DEFAULT_REGION.
  setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
  SsmClient c;
  auto p1 = c.GetParametersByPath("/app/", "");
  ASSERT_TRUE(p1) << p1.error().Message();
  ASSERT_EQ(p1->parameters.size(), 2u);
  EXPECT_EQ(p1->parameters[0].name, "/app/max-conn");
  EXPECT_EQ(p1->parameters[0].value, "5");
  EXPECT_EQ(p1->parameters[1].value, "s3cret");
  EXPECT_EQ(p1->next_token, "p1");
  auto p2 = c.GetParametersByPath("/app/", "p1");
  ASSERT_TRUE(p2) << p2.error().Message();
  ASSERT_EQ(p2->parameters.size(), 2u);
  EXPECT_EQ(p2->parameters[1].name, "/app/empty");
  // A parameter without a Value is kept, with no value rather than an empty text.
  EXPECT_FALSE(p2->parameters[1].value);
  EXPECT_EQ(p2->next_token, "");
  auto reqs = Log("ssm");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["target"], "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(r["content_type"], "application/x-amz-json-1.1");
    EXPECT_EQ(r["body"]["Path"], "/app/");
    EXPECT_EQ(r["body"]["Recursive"], false);
    EXPECT_EQ(r["body"]["WithDecryption"], true);
  }
  // An empty token is left out of the request, not sent as an empty text.
  EXPECT_FALSE(reqs[0]["body"].contains("NextToken"));
  EXPECT_EQ(reqs[1]["body"]["NextToken"], "p1");
  EXPECT_TRUE(Log("imds").empty());
}

TEST_F(ParamStoreTest, SharedFilesAndProfile) {
  std::filesystem::create_directories(dir_.File(".aws"));
  // The config file names the section "profile p2", the credentials file just "p2", and the client
  // must find both. The default sections hold another region and a wrong key, so picking the wrong
  // profile shows.
  WriteFile(dir_.File(".aws/config"), "[default]\nregion = us-east-1\n[profile p2]\nregion = eu-west-1\n");
  WriteFile(dir_.File(".aws/credentials"),
            "[default]\naws_access_key_id = WRONG\naws_secret_access_key = wrong\n"
            "[p2]\naws_access_key_id = AKIDTEST\naws_secret_access_key = secret/test/key\n");
  setenv("AWS_PROFILE", "p2", 1);
  SsmClient c;
  EXPECT_EQ(c.Region().value(), "eu-west-1");
  EXPECT_EQ(c.Credentials()->source, "shared file");
  auto p = c.GetParametersByPath("/app/", "");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Log("ssm").at(0)["error"], "");
  // The default profile's key is unknown to the store: the call fails.
  unsetenv("AWS_PROFILE");
  // The default profile's region is us-east-1; setting the right one leaves the key as the only
  // cause of failure.
  setenv("AWS_REGION", "eu-west-1", 1);
  // A new client, so nothing the first one read for p2 can carry over.
  SsmClient d;
  auto bad = d.GetParametersByPath("/app/", "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("StatusCode: 403"), std::string::npos) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("InvalidSignatureException"), std::string::npos);
}

TEST_F(ParamStoreTest, InstanceMetadataCredentials) {
  setenv("AWS_REGION", "eu-west-1", 1);
  SsmClient c;
  auto p = c.GetParametersByPath("/app/", "");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Log("ssm").at(0)["error"], "");  // signed with the session token
  auto imds = Log("imds");
  // With no keys in the environment or in files, the client asks the metadata service: first for a
  // token, last for the role's credentials.
  ASSERT_EQ(imds.size(), 3u);
  EXPECT_EQ(imds[0]["method"], "PUT");
  EXPECT_EQ(imds[0]["path"], "/latest/api/token");
  EXPECT_EQ(imds[2]["path"], "/latest/meta-data/iam/security-credentials/test-role");
  // Cached until they expire.
  ASSERT_TRUE(c.GetParametersByPath("/app/", "p1"));
  EXPECT_EQ(Log("imds").size(), 3u);
}

TEST_F(ParamStoreTest, MetadataDisabled) {
  setenv("AWS_REGION", "eu-west-1", 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  SsmClient c;
  auto p = c.GetParametersByPath("/app/", "");
  ASSERT_FALSE(p);
  // No credential source is left, so the call fails before anything is sent, as the two empty logs
  // show.
  EXPECT_NE(p.error().Message().find("get credentials"), std::string::npos) << p.error().Message();
  EXPECT_TRUE(Log("imds").empty());
  EXPECT_TRUE(Log("ssm").empty());
}

TEST_F(ParamStoreTest, ErrorsAndEndpoints) {
  EnvCredentials();
  SsmClient c;
  auto noRegion = c.GetParametersByPath("/app/", "");
  ASSERT_FALSE(noRegion);
  EXPECT_NE(noRegion.error().Message().find("an AWS region is required"), std::string::npos);
  // The same client works once a region is set, so the earlier failure is not remembered.
  setenv("AWS_DEFAULT_REGION", "eu-west-1", 1);
  auto unknown = c.GetParametersByPath("/missing/", "");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("ValidationException"), std::string::npos) << unknown.error().Message();
  auto empty = c.GetParametersByPath("/none/", "");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("unexpected EOF"), std::string::npos) << empty.error().Message();
  // A reply of the wrong shape is an error, not a fault that ends the agent.
  std::expected<config::ParameterPage, Error> odd;
  ASSERT_NO_THROW(odd = c.GetParametersByPath("/odd/", ""));
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().Message().find("invalid JSON response"), std::string::npos) << odd.error().Message();

  EXPECT_EQ(c.Endpoint("eu-west-1"), endpoint_ + "/");
  // Removing one variable at a time shows the order: the SSM endpoint, then the general one, then
  // the regional default. The result ends in a single slash whether or not the variable had one.
  unsetenv("AWS_ENDPOINT_URL_SSM");
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1/", 1);
  EXPECT_EQ(c.Endpoint("eu-west-1"), "http://127.0.0.1:1/");
  unsetenv("AWS_ENDPOINT_URL");
  EXPECT_EQ(c.Endpoint("eu-west-1"), "https://ssm.eu-west-1.amazonaws.com/");
}

TEST(AwsIni, Profiles) {
  TempDir d;
  // Profile x appears in both section forms with different values, so the last argument decides:
  // true reads "[profile x]" and gives b, false reads "[x]" and gives c. The spaces and the
  // capital in "Region = b" must not matter.
  WriteFile(d.File("f"), "# c\n[default]\nregion=a\n[profile x]\n  Region = b \n[x]\nregion=c\n");
  EXPECT_EQ(ReadAwsIni(d.File("f"), "default", "region", true), "a");
  EXPECT_EQ(ReadAwsIni(d.File("f"), "x", "region", true), "b");
  EXPECT_EQ(ReadAwsIni(d.File("f"), "x", "region", false), "c");
  // An unknown profile and a missing file both read as an empty text, not as an error.
  EXPECT_EQ(ReadAwsIni(d.File("f"), "y", "region", true), "");
  EXPECT_EQ(ReadAwsIni(d.File("missing"), "default", "region", true), "");
}

}  // namespace
}  // namespace twa::api
