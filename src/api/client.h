// The client of the service's HTTPS API: one Client shared by every task,
// its operations, and the records exchanged with the API.
//
// Every request goes through makeRequest (JSON with sorted keys, gzip,
// headers, refused redirects, overall time-out, status and body handling,
// traffic counters) and through the process-wide transport of xnet. Requests
// may run concurrently from any thread; only the counters are shared mutable
// state (statsMux). Created clients stay in a process-wide list that
// GetStats() sums over.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "log/log.h"
#include "xnet/dial.h"
#include "xnet/transport.h"

namespace twa::api {

using json = nlohmann::json;

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kUserAgent = "tarnwell-cpp-api-client/v0.2.4";
// The default of the api-uri option.
inline constexpr std::string_view kDefaultApiUri = "https://api.tarnwell.com/api";
// The most of a reply body the client reads: the API answers with a small
// option map at most, and the decoded tree of a body this size stays small.
inline constexpr size_t kMaxApiReplyBytes = 1 << 20;

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

struct AgentStatus {
  int Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;  // omitted when empty
  uint32_t Ts = 0;

  bool operator==(const AgentFeature&) const = default;
  // %#v: the literal form with field names, as the feature loop logs it.
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // a JSON string of digits
  std::string Message;
  std::string Meta;
  std::string Action;  // omitted when empty
  uint32_t Alert = 0;  // omitted when zero
  bool Internal = false;
  bool Resolved = false;
};

struct Query {
  uint64_t Id = 0;  // a JSON string of digits
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::optional<std::map<std::string, std::vector<std::string>>> Tags;  // null when none
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when none
  std::string Source;                // omitted when empty
  bool Sensitive = false;            // omitted when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct RuleResult {
  std::string Id;
  std::string Message;  // omitted when empty
};

struct ExplainError {
  int Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  std::string Text;
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::optional<json> Plan;
  std::vector<RuleResult> FailedRules;
  std::optional<ExplainError> ExplainErr;
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;  // never serialised
  std::string TextEmptyReason;
};

// The queue of samples from the sampler to the metrics-agent link.
using QuerySampleChan = Chan<QuerySample>;

void to_json(json& j, const AgentTaskStatus& v);
void to_json(json& j, const AgentStatus& v);
void to_json(json& j, const AgentFeature& v);
void to_json(json& j, const Event& v);
void to_json(json& j, const Query& v);
void to_json(json& j, const ConfigElem& v);
void to_json(json& j, const ConfigData& v);
void to_json(json& j, const RuleResult& v);
void to_json(json& j, const ExplainError& v);
void to_json(json& j, const QuerySample& v);

// The HTTP response of a request; absent when none arrived.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  xnet::Headers Header;
};

struct RequestResult {
  std::optional<ApiResponse> resp;
  Error err;
};

class Client;

// What a caller may cut an exchange to: a time-out below the client's (zero
// keeps the client's) and a cancel signal (may be null).
struct RequestLimits {
  Duration timeout = Duration::zero();
  Signal* cancel = nullptr;
};

// A service handle: only a way back to its client.
struct Service {
  Client* client = nullptr;
};

struct AgentsService : Service {
  RequestResult CheckIn(uint64_t host, const std::string& agent, int pid, const std::string& version,
                        uint32_t started, const std::string& sha, uint32_t ts,
                        const std::vector<AgentTaskStatus>& tasks);
  RequestResult PublishFeatures(uint64_t host, const std::string& agent,
                                const std::vector<AgentFeature>& features);
  std::pair<std::map<std::string, std::string>, RequestResult> GetConfig(uint64_t host,
                                                                         const std::string& agent);
  RequestResult ReportConfig(uint64_t host, const std::string& agent,
                             const std::map<std::string, ConfigElem>& elems);
  RequestResult SendProfile(uint64_t host, const std::string& agent, const std::string& kind,
                            std::string_view bytes);
};

struct EventsService : Service {
  RequestResult Create(Event e);
};

struct QueriesService : Service {
  // limits: a shorter time-out than the client's, and a signal that abandons
  // the request (both optional).
  RequestResult BulkCreate(const std::vector<Query>& queries, const RequestLimits& limits = {});
};

struct ClientStats {
  uint64_t requestCount = 0;
  uint64_t bytesTotal = 0;
  std::map<std::string, uint64_t> bytesSent;
};

class Client {
 public:
  // The overall time-out of one exchange (60 s).
  Duration timeout = xnet::kDefaultClientTimeout;
  std::string token;
  std::map<std::string, std::string> Headers;
  // api-uri: requests go to BaseURL + "/v2" + path.
  std::string BaseURL = std::string(kDefaultApiUri);

  AgentsService Agents;
  Service Asserts;
  EventsService Events;
  Service Hosts;
  Service Metrics;
  Service Ping;
  QueriesService Queries;
  Service Tokens;

  bool gzipEnabled = true;
  int compressionLevel = -1;
  // Dry run: writes are muted.
  bool readOnly = false;
  // Set once logging is up; without it unexpected payloads are not reported.
  std::optional<log::Logger> Log;

  // body: nullptr for none; result: nullptr when the reply is not wanted.
  RequestResult makeRequest(std::string_view method, const std::string& path, const json* body,
                            json* result, const RequestLimits& limits = {});

  // (request count, total bytes sent, bytes by first path segment).
  ClientStats GetStats();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  friend std::shared_ptr<Client> NewClient(const std::string& token);
  Client() = default;

  std::mutex statsMux;
  std::map<std::string, uint64_t> bytesSent;  // guarded by statsMux
  uint64_t requestCount = 0;                  // guarded by statsMux
};

// Creates a client with the base headers and adds it to the process-wide list.
std::shared_ptr<Client> NewClient(const std::string& token);

// Sums the counters of every live client.
ClientStats GetStats();

// The configuration report as sent: "secret-" options and sensitive ones
// (api-token always) carry "secret" instead of a present, non-empty value.
ConfigData MaskConfig(const std::map<std::string, ConfigElem>& elems);

// The JSON text of a request body. Bytes that are not valid UTF-8 in a string
// or an object key become U+FFFD, one for each byte (the API's own encoders
// do the same); valid text is unchanged.
std::string EncodeJSON(const json& body);

// s with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD, one replacement per byte (a cut-off sequence of two bytes gives two).
std::string ReplaceInvalidUTF8(std::string_view s);

// gzip of data at a compression level (-1: the compressor's default).
std::expected<std::string, Error> Gzip(std::string_view data, int level);

}  // namespace twa::api
