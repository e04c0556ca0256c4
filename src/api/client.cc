#include "api/client.h"

#include <openssl/evp.h>
#include <zlib.h>

#include "api/replies.h"
#include "base/format.h"

namespace twa::api {

namespace {

std::mutex clientsMu;
// Weak pointers, so being listed does not keep a client alive; an expired entry is skipped when
// the counters are summed. Callers hold clientsMu.
std::vector<std::weak_ptr<Client>>& Clients() {
  static std::vector<std::weak_ptr<Client>> v;
  return v;
}

std::string Base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 5 bytes give 4 * 2 + 1 = 9, and the resize to the returned length 8
  // drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Redirect replies the HTTP layer would follow.
bool IsRedirect(const xnet::HttpResponse& r) {
  switch (r.statusCode) {
    case 301: case 302: case 303: case 307: case 308:
      // Without a Location the reply is no redirect here, and makeRequest reports it as an
      // ordinary status above 299.
      return !r.Header("Location").empty();
  }
  return false;
}

// "POST" becomes "Post". The method must not be empty, since substr(1) throws on an empty view.
std::string ErrorOp(std::string_view method) {
  std::string s(method.substr(0, 1));
  for (char c : method.substr(1)) s += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Printable(std::string_view body) {
  std::string s(body.substr(0, 50));
  // Both tests matter for bytes from 0x80 up: they are negative where char is signed and above 126
  // where it is unsigned.
  for (auto& c : s)
    if (c < 32 || c > 126) c = '.';
  return s;
}

}  // namespace

// --- records ---------------------------------------------------------------

void to_json(json& j, const AgentTaskStatus& v) {
  j = json{{"name", v.Name}, {"status", v.Status}, {"event", v.Event}, {"ts", v.Ts}};
}

void to_json(json& j, const AgentStatus& v) {
  j = json{{"pid", v.Pid},     {"version", v.Version}, {"started", v.Started},
           {"sha", v.Sha},     {"ts", v.Ts},           {"tasks", json::array()}};
  for (const auto& t : v.Tasks) j["tasks"].push_back(t);
  // An empty list goes out as null, not as the [] set above.
  if (v.Tasks.empty()) j["tasks"] = nullptr;
}

void to_json(json& j, const AgentFeature& v) {
  j = json{{"name", v.Name},     {"description", v.Description}, {"state", v.State},
           {"severity", v.Severity}, {"extra", v.StateExtra},    {"ts", v.Ts}};
  if (!v.Attributes.empty()) j["attributes"] = v.Attributes;
}

void AgentFeature::FormatTo(std::string& out, const FmtSpec& spec) const {
  if (spec.sharp) {
    AppendFormat(out, "api.AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, Attributes:",
                 Name, Description, State, Severity, StateExtra);
    if (Attributes.empty()) {
      out += "map[string]string(nil)";
    } else {
      out += "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : Attributes) {
        if (!first) out += ", ";
        first = false;
        out += Quote(k) + ":" + Quote(v);
      }
      out += "}";
    }
    AppendFormat(out, ", Ts:0x%x}", Ts);
    return;
  }
  AppendFormat(out, "{%s %s %s %s %s %v %d}", Name, Description, State, Severity, StateExtra, Attributes, Ts);
}

// The digest travels as decimal text because readers that hold JSON numbers as doubles are exact
// only up to 2^53. The keys added after the literal are absent when the field is empty, zero or
// false.
void to_json(json& j, const Event& v) {
  j = json{{"start", v.Start},   {"uuid", v.UUID},         {"host", v.Host},
           {"type", v.Type},     {"group", v.Group},       {"metric", v.Metric},
           {"duration", v.Duration}, {"level", v.Level},   {"score", v.Score},
           {"digest", std::to_string(v.Digest)},           {"message", v.Message},
           {"meta", v.Meta}};
  if (!v.Category.empty()) j["category"] = v.Category;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
}

void to_json(json& j, const Query& v) {
  j = json{{"id", std::to_string(v.Id)}, {"created", v.Created}, {"type", v.Type}, {"digest", v.Digest}};
  if (v.Tags) {
    j["tags"] = json::object();
    // Three cases stay distinct in the JSON: no Tags gives null, an empty map gives {}, and a key
    // without values gives null under that key.
    for (const auto& [k, vals] : *v.Tags) j["tags"][k] = vals.empty() ? json(nullptr) : json(vals);
  } else {
    j["tags"] = nullptr;
  }
}

void to_json(json& j, const ConfigElem& v) {
  j = json::object();
  // The key is written even without a value, so null can be told from an option set to an empty
  // string.
  j["value"] = v.Value ? json(*v.Value) : json(nullptr);
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
}

void to_json(json& j, const ConfigData& v) {
  j = json::object();
  j["Elems"] = json::object();
  for (const auto& [k, e] : v.Elems) j["Elems"][k] = e;
}

void to_json(json& j, const RuleResult& v) {
  j = json{{"id", v.Id}};
  if (!v.Message.empty()) j["message"] = v.Message;
}

void to_json(json& j, const ExplainError& v) {
  j = json{{"code", v.Code}, {"codeStr", v.CodeStr}, {"message", v.Message}};
}

// Text is sent as Base64 because EncodeJSON would replace bytes that are not valid UTF-8 in a
// plain string.
void to_json(json& j, const QuerySample& v) {
  j = json{{"query", std::to_string(v.Query)},
           {"db", v.Database},
           {"user", v.User},
           {"origin", v.Origin},
           {"applicationName", v.ApplicationName},
           {"host", v.Host},
           {"ts", v.Ts},
           {"latency", v.Latency},
           {"text", Base64(v.Text)},
           {"truncated", v.Truncated},
           {"FailedRules", v.FailedRules.empty() ? json(nullptr) : json(v.FailedRules)}};
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  if (v.Plan) j["plan"] = *v.Plan;
  if (v.ExplainErr) j["explainError"] = *v.ExplainErr;
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  if (!v.TextEmptyReason.empty()) j["textEmptyReason"] = v.TextEmptyReason;
}

// --- client ----------------------------------------------------------------

std::shared_ptr<Client> NewClient(const std::string& token) {
  // make_shared cannot reach the private constructor; this function can, as a friend.
  std::shared_ptr<Client> c(new Client());
  c->token = token;
  // The token is copied into the Authorization value here, so assigning c->token later does not
  // change what is sent.
  c->Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", std::string(kUserAgent)},
  };
  // The services hold raw pointers to their client. Client cannot be copied, so the pointers stay
  // right, but a copied service handle must not outlive it. The casts give the list a single
  // element type.
  for (Service* s : {static_cast<Service*>(&c->Agents), &c->Asserts, static_cast<Service*>(&c->Events),
                     &c->Hosts, &c->Metrics, &c->Ping, static_cast<Service*>(&c->Queries), &c->Tokens})
    s->client = c.get();
  std::lock_guard<std::mutex> l(clientsMu);
  Clients().push_back(c);
  return c;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when the byte starts none.
size_t ValidSequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Bytes 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5
    // and above would exceed U+10FFFF.
    return 0;
  }
  // Must precede the reads below. A sequence cut off by the end is invalid: for a final E2 82, n
  // is 3 and i + 3 passes the size.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

void ReplaceInvalidUTF8InJSON(json& j) {
  if (j.is_string()) {
    auto& str = j.get_ref<std::string&>();
    str = ReplaceInvalidUTF8(str);
  } else if (j.is_array()) {
    for (auto& e : j) ReplaceInvalidUTF8InJSON(e);
  } else if (j.is_object()) {
    // Keys cannot be changed in place, so the object is rebuilt. Different keys that become equal
    // after replacement collapse into one, and the value visited last stays.
    json fixed = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      json v = std::move(it.value());
      ReplaceInvalidUTF8InJSON(v);
      fixed[ReplaceInvalidUTF8(it.key())] = std::move(v);
    }
    j = std::move(fixed);
  }
}

constexpr int kInvalidUTF8Error = 316;  // nlohmann's "invalid UTF-8 byte"

}  // namespace

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte keeps a valid character that follows a bad one: FF 41 gives U+FFFD
      // and then A.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string EncodeJSON(const json& body) {
  try {
    // The strict dump throws on invalid UTF-8. Trying it first spares valid bodies the deep copy
    // and the walk over every string.
    return body.dump();
  } catch (const json::type_error& e) {
    if (e.id != kInvalidUTF8Error) throw;
  }
  // Rare: a digest of a binary key, a message or option value with such bytes.
  json copy = body;
  ReplaceInvalidUTF8InJSON(copy);
  return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::string, Error> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 asks zlib for a gzip header and trailer instead
  // of its own format.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(Error("gzip: invalid compression level: " + std::to_string(level)));
  // Sized for the worst case because deflate is called just once: if the output did not fit, it
  // would not return Z_STREAM_END and the call would end in an error.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(Error("gzip: compression failed"));
  return out;
}

RequestResult Client::makeRequest(std::string_view method, const std::string& path, const json* body,
                                  json* result, const RequestLimits& limits) {
  RequestResult out;
  if (readOnly && method != "GET" && method != "HEAD") {
    out.resp = ApiResponse{200, "200 OK", {}};
    return out;
  }
  xnet::HttpRequest req;
  req.method = std::string(method);
  req.timeout = timeout;
  if (limits.timeout > Duration::zero() && (timeout <= Duration::zero() || limits.timeout < timeout))
    req.timeout = limits.timeout;
  req.cancel = limits.cancel;
  req.maxBodyBytes = kMaxApiReplyBytes;
  uint64_t sent = 0;
  std::string contentEncoding;
  if (body) {
    std::string text;
    try {
      text = EncodeJSON(*body);
    } catch (const json::exception& e) {
      out.err = Error(std::string("json: ") + e.what());
      return out;
    }
    if (gzipEnabled) {
      auto gz = Gzip(text, compressionLevel);
      if (!gz) {
        out.err = gz.error();
        return out;
      }
      req.body = std::move(*gz);
      contentEncoding = "gzip";
    } else {
      req.body = std::move(text);
    }
    req.hasBody = true;
    sent = req.body.size();
  }
  req.url = BaseURL + "/" + std::string(kApiVersion) + path;
  for (const auto& [k, v] : Headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!contentEncoding.empty()) req.headers.emplace_back("Content-Encoding", contentEncoding);

  auto rt = xnet::RoundTrip(req);
  const std::string* respBody = nullptr;
  int64_t contentLength = -1;
  if (!rt) {
    out.err = rt.error();
  } else {
    out.resp = ApiResponse{rt->statusCode, rt->status, rt->headers};
    respBody = &rt->body;
    contentLength = rt->contentLength;
    if (IsRedirect(*rt)) {
      std::string loc = rt->Header("Location");
      // The refused hop is named like the HTTP layer names it: the target URL.
      auto target = loc.find("://") != std::string::npos ? loc : BaseURL.substr(0, BaseURL.find('/', BaseURL.find("://") + 3)) + loc;
      out.err = Error(ErrorOp(method) + " " + Quote(target) + ": api-client does not follow HTTP redirects");
    } else if (rt->statusCode > 299) {
      out.err = Errorf("HTTP Status Code: %s [sending %d bytes]", rt->status, sent);
    }
  }
  if (!out.resp && !out.err) out.err = Error("HTTP nil response");

  bool decoded = false;
  if (result && out.resp && contentLength != 0 && method != "HEAD" && !IsRedirect(*rt)) {
    decoded = true;
    if (respBody->empty()) {
      if (contentLength > 0 && !out.err) out.err = Error("unexpected EOF");
    } else {
      auto parsed = ParseReplyJSON(*respBody);
      if (parsed) {
        *result = std::move(*parsed);
      } else if (!out.err) {
        out.err = parsed.error();
      }
    }
  }
  {
    std::lock_guard<std::mutex> l(statsMux);
    ++requestCount;
    if (sent != 0) {
      std::string key = "_";
      if (!path.empty() && path[0] == '/') {
        size_t slash = path.find_first_of("/?", 1);
        std::string seg = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if (!seg.empty()) key = seg;
      }
      bytesSent[key] += sent;
    }
  }
  if (respBody && !respBody->empty() && !out.err && !decoded && Log)
    Log->Warnf("%s %s unexpected payload[%d] %q", method, path, respBody->size(), Printable(*respBody));
  return out;
}

ClientStats Client::GetStats() {
  std::lock_guard<std::mutex> l(statsMux);
  ClientStats s;
  s.requestCount = requestCount;
  s.bytesSent = bytesSent;
  for (const auto& [k, v] : bytesSent) s.bytesTotal += v;
  return s;
}

ClientStats GetStats() {
  std::lock_guard<std::mutex> l(clientsMu);
  ClientStats total;
  for (const auto& w : Clients()) {
    // The strong pointer keeps the client alive while its counters are read.
    auto c = w.lock();
    if (!c) continue;
    ClientStats s = c->GetStats();
    total.requestCount += s.requestCount;
    total.bytesTotal += s.bytesTotal;
    for (const auto& [k, v] : s.bytesSent) total.bytesSent[k] += v;
  }
  return total;
}

ConfigData MaskConfig(const std::map<std::string, ConfigElem>& elems) {
  ConfigData d;
  for (const auto& [name, e] : elems) {
    ConfigElem c = e;
    bool sensitive = name.starts_with("secret-") || e.Sensitive || name == "api-token";
    // Missing and empty values are left alone, so the report still shows whether a secret is set.
    if (sensitive && e.Value && !e.Value->empty()) c.Value = "secret";
    d.Elems[name] = c;
  }
  return d;
}

// --- operations ------------------------------------------------------------

RequestResult AgentsService::CheckIn(uint64_t host, const std::string& agent, int pid,
                                     const std::string& version, uint32_t started, const std::string& sha,
                                     uint32_t ts, const std::vector<AgentTaskStatus>& tasks) {
  AgentStatus st{pid, version, started, sha, ts, tasks};
  json body = st;
  return client->makeRequest("POST", Format("/hosts/%d/agents/%s/checkin", host, agent), &body, nullptr);
}

RequestResult AgentsService::PublishFeatures(uint64_t host, const std::string& agent,
                                             const std::vector<AgentFeature>& features) {
  json body = json::array();
  for (const auto& f : features) body.push_back(f);
  // With no features the body is the JSON text null instead of [], and it is still sent.
  if (features.empty()) body = nullptr;
  return client->makeRequest("POST", Format("/hosts/%d/agents/%s/features", host, agent), &body, nullptr);
}

std::pair<std::map<std::string, std::string>, RequestResult> AgentsService::GetConfig(
    uint64_t host, const std::string& agent) {
  // This GET carries {} as its body, so it also adds to the bytes counted under "hosts".
  json body = json::object();
  json result;
  auto r = client->makeRequest("GET", Format("/hosts/%d/agents/%s/config", host, agent), &body, &result);
  // ConfigValues receives r.err by pointer, so it has to run before r is copied into the returned
  // pair. result is still null when no reply was decoded.
  auto values = ConfigValues(result, &r.err);
  return {values, r};
}

RequestResult AgentsService::ReportConfig(uint64_t host, const std::string& agent,
                                          const std::map<std::string, ConfigElem>& elems) {
  json body = MaskConfig(elems);
  // The content is dropped, but asking for it makes makeRequest parse the reply, so a body that is
  // not JSON becomes an error instead of a logged warning.
  json result;
  return client->makeRequest("PUT", Format("/hosts/%d/agents/%s/config/current?version=1", host, agent), &body,
                             &result);
}

RequestResult AgentsService::SendProfile(uint64_t host, const std::string& agent, const std::string& kind,
                                         std::string_view bytes) {
  // The whole body is one JSON string holding the encoded bytes.
  json body = Base64(bytes);
  return client->makeRequest("POST", Format("/hosts/%d/agents/%s/profiles/%s", host, agent, kind), &body,
                             nullptr);
}

RequestResult EventsService::Create(Event e) {
  // e is this function's own copy, so the default group does not reach the caller's event.
  if (e.Group.empty()) e.Group = "system";
  json body = e;
  return client->makeRequest("POST", "/events", &body, nullptr);
}

RequestResult QueriesService::BulkCreate(const std::vector<Query>& queries, const RequestLimits& limits) {
  json body = json::array();
  for (const auto& q : queries) body.push_back(q);
  if (queries.empty()) body = nullptr;
  return client->makeRequest("PUT", "/queries", &body, nullptr, limits);
}

}  // namespace twa::api
