/*
 * Feeds literal reply bodies to the parsers for parameter pages, instance credentials and config
 * values, and compares the outcome with exact fields or exact error text. ParseParametersReply and
 * ParseImdsCredentials return a std::expected, so a test asserts its state before reading the
 * value or the error. ConfigValues returns a map and reports through an Error pointer, so a
 * failure and a partly filled map can come together. The wrong-shaped inputs settle which fields
 * fail the whole reply and which are just left out.
 */
#include "api/replies.h"

#include <gtest/gtest.h>

namespace twa::api {
namespace {

using nlohmann::json;

TEST(ParametersReply, WellFormedPages) {
  auto p = ParseParametersReply(
      200, R"({"Parameters":[{"Name":"/tw/a","Value":"1"},{"Name":"/tw/b"}],"NextToken":"t2"})", "r1");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->parameters.size(), 2u);
  EXPECT_EQ(p->parameters[0].name, "/tw/a");
  EXPECT_EQ(p->parameters[0].value, "1");
  // An entry without a Value key keeps its place in the list with an empty optional, not an empty
  // string.
  EXPECT_FALSE(p->parameters[1].value);
  EXPECT_EQ(p->next_token, "t2");
  // The part of "__type" up to '#' is dropped, and the third argument comes back as the RequestID.
  auto e = ParseParametersReply(400, R"({"__type":"com.amazon#AccessDeniedException","message":"no"})", "r2");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "operation error SSM: GetParametersByPath, https response error StatusCode: 400, RequestID: r2, "
            "api error AccessDeniedException: no");
}

// Replies of the wrong shape are errors (or ignored parts), never faults.
TEST(ParametersReply, HostileShapes) {
  // The table stores bad.c_str(), so this string must outlive the loop below.
  const std::string bad = "operation error SSM: GetParametersByPath, deserialization failed, invalid JSON response";
  struct Case {
    int status;
    const char* body;
    const char* want;  // error text, or "" for a page
  } cases[] = {
      {200, R"({"Parameters":[1,"x"]})", bad.c_str()},
      {200, R"({"Parameters":[{"Name":5,"Value":{"a":1}}]})", ""},
      {200, R"({"Parameters":{"Name":"a"},"NextToken":7})", ""},
      {200, R"([1,2])", bad.c_str()},
      {200, "not json", bad.c_str()},
      {200, " \n", "operation error SSM: GetParametersByPath, deserialization failed, unexpected EOF"},
      {500, R"({"__type":3,"message":[1],"Message":{}})",
       "operation error SSM: GetParametersByPath, https response error StatusCode: 500, RequestID: , api error : "},
      {503, R"("text")",
       "operation error SSM: GetParametersByPath, https response error StatusCode: 503, RequestID: , api error : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::expected<config::ParameterPage, Error> r;
    // Declared outside the macro because ASSERT_NO_THROW puts its statement in a block of its own.
    ASSERT_NO_THROW(r = ParseParametersReply(c.status, c.body, ""));
    if (*c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
}

TEST(ImdsCredentials, Shapes) {
  auto ok = ParseImdsCredentials(
      R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":"T","Expiration":"2030-01-02T03:04:05Z"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->accessKeyId, "AK");
  EXPECT_EQ(ok->sessionToken, "T");
  ASSERT_TRUE(ok->expires);
  // 2030-01-01 is 1893456000; one day (86400) plus 03:04:05 (11045) gives 1893553445.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*ok->expires), 1893553445);
  // Times the clock cannot hold (found by fuzzing: the conversion overflowed).
  for (auto [when, want] : {std::pair{"1013-12-15T10:00:00Z", std::chrono::system_clock::time_point::min()},
                            std::pair{"9999-12-31T23:59:59Z", std::chrono::system_clock::time_point::max()}}) {
    SCOPED_TRACE(when);
    auto far = ParseImdsCredentials(
        std::string(R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":")") + when + "\"}");
    ASSERT_TRUE(far && far->expires);
    // A time out of range is clamped to the nearer end and the document is still accepted.
    EXPECT_EQ(*far->expires, want);
  }
  for (const char* bad : {R"({"AccessKeyId":1,"SecretAccessKey":"SK"})", R"({"AccessKeyId":"AK"})", "[]", "",
                          R"({"AccessKeyId":"AK","SecretAccessKey":["SK"]})"}) {
    SCOPED_TRACE(bad);
    std::expected<AwsCredentials, std::string> r;
    ASSERT_NO_THROW(r = ParseImdsCredentials(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid credentials document");
  }
  // Token and Expiration are optional, so a wrong type there reads as absent; a wrong type in
  // either key fails the document.
  auto odd = ParseImdsCredentials(R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":5,"Expiration":true})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->sessionToken, "");
  EXPECT_FALSE(odd->expires);
}

TEST(ConfigValues, Shapes) {
  Error err;
  // A null value is skipped without an error, which leaves "a" alone in the map.
  auto v = ConfigValues(json::parse(R"({"a":"1","b":null})"), &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(v, (std::map<std::string, std::string>{{"a", "1"}}));
  v = ConfigValues(json::parse(R"({"a":"1","n":2})"), &err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into Go value of type string");
  // The string entry survives the failure on "n", so an error does not imply an empty map.
  EXPECT_EQ(v.size(), 1u);
  Error err2;
  ConfigValues(json::parse("[1]"), &err2);
  EXPECT_EQ(err2.Message(), "json: cannot unmarshal array into Go value of type map[string]string");
  Error err3;
  // A default-constructed json is null, which counts as no values, not as a wrong type.
  EXPECT_TRUE(ConfigValues(json(), &err3).empty());
  EXPECT_FALSE(err3);
}

}  // namespace
}  // namespace twa::api
