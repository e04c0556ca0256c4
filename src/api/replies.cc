#include "api/replies.h"

#include <ctime>

#include "base/format.h"

namespace twa::api {

namespace {

using nlohmann::json;

// The text under key, or "" when o is no object or the value is no text.
std::string TextAt(const json& o, const char* key) {
  // Also covers a failed parse, so callers may read fields before checking the document.
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// An ISO 8601 UTC time such as 2026-12-15T10:00:00Z.
std::optional<std::chrono::system_clock::time_point> ParseExpiration(const std::string& s) {
  // Zeroed because strptime fills only the fields it reads. It stops after the seconds, leaving
  // the Z unread.
  struct tm tm {};
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
  // The clock counts nanoseconds: about 292 years either side of 1970. A time
  // beyond that is the nearest one it can hold (long expired, or far ahead).
  using Clock = std::chrono::system_clock;
  // With nanosecond ticks this is 9223372036 seconds; from_time_t would overflow beyond it.
  constexpr time_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  const time_t t = timegm(&tm);
  if (t >= kLimit) return Clock::time_point::max();
  if (t <= -kLimit) return Clock::time_point::min();
  return Clock::from_time_t(t);
}

// The library's tree builder, stopped at the first level too deep.
class DepthBoundSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  DepthBoundSax(json& root, int maxDepth) : json_sax_dom_parser(root, false), maxDepth_(maxDepth) {}
  bool start_object(std::size_t n) { return Enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() { --depth_; return json_sax_dom_parser::end_object(); }
  bool end_array() { --depth_; return json_sax_dom_parser::end_array(); }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
    error_ = std::string("json: ") + e.what();
    return json_sax_dom_parser::parse_error(pos, token, e);
  }
  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ > maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  int depth_ = 0;
  int maxDepth_;
  bool tooDeep_ = false;
  std::string error_;
};

}  // namespace

std::expected<json, Error> ParseReplyJSON(std::string_view body, int maxDepth) {
  json root;
  DepthBoundSax sax(root, maxDepth);
  bool ok = json::sax_parse(body, &sax, json::input_format_t::json, true);
  if (sax.tooDeep()) return std::unexpected(Errorf("json: reply nested deeper than %d levels", maxDepth));
  if (!ok || !sax.error().empty())
    return std::unexpected(Error(sax.error().empty() ? std::string("json: invalid reply") : sax.error()));
  return root;
}

std::expected<config::ParameterPage, Error> ParseParametersReply(int status, std::string_view body,
                                                                 std::string_view requestId) {
  const std::string op = "operation error SSM: GetParametersByPath, ";
  auto parsed = ParseReplyJSON(body);
  json j = parsed ? std::move(*parsed) : json(json::value_t::discarded);
  if (status > 299) {
    std::string type = TextAt(j, "__type");
    std::string msg = TextAt(j, "message");
    if (msg.empty()) msg = TextAt(j, "Message");
    if (size_t hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
    return std::unexpected(Error(Format("%shttps response error StatusCode: %d, RequestID: %s, api error %s: %s", op,
                                        status, requestId, type, msg)));
  }
  if (Blank(body)) return std::unexpected(Error(op + "deserialization failed, unexpected EOF"));
  if (!j.is_object()) return std::unexpected(Error(op + "deserialization failed, invalid JSON response"));
  config::ParameterPage page;
  if (auto ps = j.find("Parameters"); ps != j.end() && ps->is_array()) {
    for (const auto& p : *ps) {
      if (!p.is_object()) return std::unexpected(Error(op + "deserialization failed, invalid JSON response"));
      config::Parameter param;
      param.name = TextAt(p, "Name");
      if (auto v = p.find("Value"); v != p.end() && v->is_string()) param.value = v->get<std::string>();
      page.parameters.push_back(std::move(param));
    }
  }
  page.next_token = TextAt(j, "NextToken");
  return page;
}

std::expected<AwsCredentials, std::string> ParseImdsCredentials(std::string_view body) {
  auto parsed = ParseReplyJSON(body);
  json j = parsed ? std::move(*parsed) : json(json::value_t::discarded);
  AwsCredentials out;
  out.accessKeyId = TextAt(j, "AccessKeyId");
  out.secretAccessKey = TextAt(j, "SecretAccessKey");
  if (out.accessKeyId.empty() || out.secretAccessKey.empty()) return std::unexpected("invalid credentials document");
  out.sessionToken = TextAt(j, "Token");
  if (std::string exp = TextAt(j, "Expiration"); !exp.empty()) out.expires = ParseExpiration(exp);
  out.source = "instance metadata";
  return out;
}

// err must not be null. {"a":"x","b":3,"c":"y"} yields a and c plus an error naming the number; a
// null value is skipped without one.
std::map<std::string, std::string> ConfigValues(const json& reply, Error* err) {
  std::map<std::string, std::string> values;
  if (reply.is_object()) {
    for (auto it = reply.begin(); it != reply.end(); ++it) {
      if (it.value().is_string()) {
        values[it.key()] = it.value().get<std::string>();
      } else if (!it.value().is_null() && !*err) {
        *err = Error("json: cannot unmarshal " + std::string(it.value().type_name()) +
                     " into Go value of type string");
      }
    }
  } else if (!reply.is_null() && !*err) {
    *err = Error("json: cannot unmarshal " + std::string(reply.type_name()) +
                 " into Go value of type map[string]string");
  }
  return values;
}

}  // namespace twa::api
