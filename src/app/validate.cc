// The sniffer agent's checks of its parsed options and the settings it
// derives from them, in start-up order. Runs once on the main thread.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

#include "base/membudget.h"
#include "api/client.h"
#include "app/agent.h"
#include "app/identity.h"
#include "dbagent/metrics.h"
#include "dbagent/tags.h"
#include "expose/server.h"
#include "host/bindings.h"
#include "host/privileges.h"
#include "host/processors.h"
#include "log/log.h"
#include "log/logdir.h"
#include "log/logfile.h"
#include "queryagent/sampler.h"
#include "redis/digest.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"
#include "sniffer/helper.h"
#include "sniffer/reassembly.h"
#include "supervise/supervise.h"
#include "u64lru/list.h"
#include "xnet/transport.h"

namespace twa::app {

// The queue is created on the first call, which the language makes safe between threads. The
// pointer is deliberately not deleted, so the queue stays usable for threads still running while
// static objects are destroyed at exit.
const std::shared_ptr<redis::QueryEventChan>& QueryEvents() {
  static const auto* q =
      new std::shared_ptr<redis::QueryEventChan>(std::make_shared<redis::QueryEventChan>(1024));
  return *q;
}

// The digest mode and the collapse prefixes are applied after Validate, because Validate may still
// change options with values fetched from the API. Query text is needed as soon as either consumer
// wants it: with sampling disabled but a query log set, queryText is still true.
void configInit(config::Config& cfg, Options& o, Settings& s) {
  // 1.-6.
  readOptions(cfg, o);
  snifferagent::Validate(cfg, o, s);
  // 7. The digest mode chosen.
  redis::SetDigestMode(static_cast<int32_t>(o.digest_mode->Int()));
  // 8.
  redis::ProcessCollapsibleSubpartPrefixes(o.digest_pfx_collapse.Items());
  // 9. This agent never tags queries nor keeps per-database or per-user metrics.
  s.queryText = !o.disable_sampling || !o.query_log.empty();
  s.queryDurationThreshold = -1;
  // Set after Validate, so these three hold whatever the command line, the API or the tag denylist
  // said.
  o.disable_tagging = true;
  o.disable_db_metrics = true;
  o.disable_user_metrics = true;
}

namespace snifferagent {
namespace {

constexpr int64_t kMaxSampleLength = 63488;
constexpr std::string_view kNoCaptureRightsHint =
    "no capture rights: give the program the capability CAP_NET_RAW (AmbientCapabilities="
    "CAP_NET_RAW in a systemd unit, or setcap cap_net_raw=eip on the program), run it as root "
    "with that capability, or name a capture helper with --pcap-helper";
constexpr int64_t kMaxDigestLength = 65000;

// Out of range means the maximum, not an error: 500 stays 500, while 0, -1 and 70000 all become
// 63488.
int64_t clampSampleLength(int64_t n) {
  return n < 1 || n > kMaxSampleLength ? kMaxSampleLength : n;
}

// num-procs bounds how many processors the agent uses at once, on
// processors away from the first allowed one; at its default the agent is
// not confined. cpu-list pins it instead.
void setProcessors(const config::Config& cfg, const Options& o) {
  if (!o.cpu_list.empty()) {
    auto cpus = host::ParseProcessorList(o.cpu_list);
    if (!cpus) log::Fatalf("cpu-list %q: %s", o.cpu_list, cpus.error());
    if (Error err = host::PinProcessors(*cpus)) log::Fatalf("cpu-list %q: %s", o.cpu_list, err);
    return;
  }
  if (cfg.Source("num-procs").empty()) return;
  if (Error err = host::LimitProcessors(o.num_procs))
    log::Warnf("num-procs %d: %s", o.num_procs, err);
}

// A usage list is allocated in one piece when its task starts: refuse a size
// this host cannot hold before anything runs.
void checkListMemory(std::string_view option, int64_t value, uint64_t capacity) {
  const uint64_t need = u64lru::List::BytesFor(capacity);
  // sysconf gives -1 for a value it cannot tell, and the check is then skipped. Otherwise the
  // limit is the total memory, not what is free: 1048576 pages of 4096 bytes allow up to
  // 4294967296 bytes.
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 &&
      need > static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize))
    log::Fatalf("%s %d is too large: its list needs %d bytes, more than this host's memory", option,
                value, need);
}

// max-conn sizes every sniffer's connection list.
void checkMaxConn(int64_t maxConn) {
  // Tested before the casts below, which would turn a negative number into a huge positive one.
  if (maxConn < 1) log::Fatalf("max-conn must be at least 1 (it is %d)", maxConn);
  if (static_cast<uint64_t>(maxConn) > u64lru::List::kMaxCapacity)
    log::Fatalf("max-conn %d is too large: at most %d connections can be tracked", maxConn,
                u64lru::List::kMaxCapacity);
  checkListMemory("max-conn", maxConn, static_cast<uint64_t>(maxConn));
}

// The Prometheus endpoint's settings; the address is bound at start-up.
void checkPrometheus(const Options& o) {
  if (o.prometheus_listen.empty()) return;
  if (auto a = expose::ParseListenAddress(o.prometheus_listen); !a) log::Fatalf("%s", a.error());
  if (o.prometheus_max_digests < 0 || o.prometheus_max_clients < 0)
    log::Fatalf("prometheus-max-digests and prometheus-max-clients must not be negative");
  if (o.prometheus_top_window < std::chrono::seconds(2))
    log::Fatalf("prometheus-top-window must be at least 2s (it is %v)", o.prometheus_top_window);
}

// max-query-slots sizes the digest queue's list by its low 32 bits.
void checkMaxQuerySlots(int64_t slots) {
  // Only the low half counts: 4294967297 gives a capacity of 1, and 4294967296 gives 0, which is
  // refused.
  const uint64_t capacity = static_cast<uint64_t>(slots) & 0xFFFFFFFF;
  if (capacity == 0) log::Fatalf("max-query-slots %d: invalid list capacity", slots);
  checkListMemory("max-query-slots", slots, capacity);
}

}  // namespace

void Validate(config::Config& cfg, Options& o, Settings& s) {
  const std::string agentName(kAgentName);
  // 1. Capture rights: a capture file needs none, a privileged process
  // captures itself, anyone else needs a usable helper.
  if (!o.dump_file.empty() || host::CurrentProcessHasPrivileges(2)) {
    o.pcap_helper.clear();
  } else if (!o.pcap_helper.empty()) {
    if (Error err = sniffer::CheckExePermissions(o.pcap_helper, false))
      supervise::Fatalf(9, "pcap-helper %q invalid: %s", o.pcap_helper, err);
  } else {
    // The fatal line names only root: say every way there is first.
    log::Warnf("%s", kNoCaptureRightsHint);
    supervise::Fatalf(9, "need to run as root / elevated admin");
  }
  // 2.-4. An empty api-uri runs standalone: no API client, so no token,
  // no transport for it and nothing fetched.
  if (!o.api_uri.empty()) {
    if (o.api_token.empty()) supervise::Fatalf(3, "api-token flag required.");
    s.client = api::NewClient(o.api_token);
    s.client->BaseURL = o.api_uri;
    if (Error err = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs))
      supervise::Fatalln(4, "bad proxy:", err);
  }
  // 5. The API's configuration is the weakest source. dyn-sample-text keeps
  // its value, and with it the source of that value.
  if (o.fetch_config && s.client) {
    auto [values, res] = s.client->Agents.GetConfig(o.host_id, agentName);
    if (res.err) supervise::Fatalln(7, "failed to get config from the API:", res.err);
    values.erase("dyn-sample-text");
    cfg.SetMultipleWithSource(config::kSourceAPI, values);
  }
  // 6.
  o.aggr_uri.Assign(supervise::ReplacePathPartSlice(o.aggr_uri.Items(), "{RUNDIR}", o.run_dir));
  // 7.
  o.max_sample_length = clampSampleLength(o.max_sample_length);
  o.max_important_sample_length = clampSampleLength(o.max_important_sample_length);
  o.max_important_sample_length = std::max(o.max_important_sample_length, o.max_sample_length);
  // 8.
  if (o.dyn_sample_text) o.disable_sampling = false;
  // 9.
  if (s.client) s.client->readOnly = o.dry_run;
  // 10.
  supervise::SetRobustOptions(supervise::RunOptions{
      .RateLimit = o.robust_rate,
      .Timeout = o.robust_timeout,
      .RetryDelay = Duration::zero(),
      .PrintStack = true,
      .Logger = [](const std::string& line) { log::Warnln<std::string>{line}; },
      .Now = nullptr,
  });
  // 11.
  if (o.log_type == "file") {
    const std::string path =
        (std::filesystem::path(o.log_dir) / Format("%s_%d.log", agentName, o.host_id))
            .lexically_normal()
            .string();
    constexpr int64_t kMB = 1000000;
    log::Options lo{
        .MaxSize = o.log_max_size > std::numeric_limits<int64_t>::max() / kMB
                       ? std::numeric_limits<int64_t>::max()
                       : o.log_max_size * kMB,
        .MaxBackups = static_cast<int>(std::clamp<int64_t>(o.log_max_backups, 0, INT32_MAX)),
        .CaptureStderr = true,
        .CaptureStdout = true,
    };
    // A directory missing from a fresh host is made, not a reason to stop.
    if (Error err = log::MakeLogDir(o.log_dir)) log::Fatalf("%s", err);
    if (Error err = log::UseLogfile(path, &lo)) log::Fatalf("%s", err);
  } else if (o.log_type == "syslog") {
    log::Fatalf("%s", "syslog unsupported");
  } else if (o.log_type != "stderr") {
    log::Fatalf("illegal value for --log-type:%s", o.log_type);
  }
  // 12.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, -1, 8)));
  if (s.client) s.client->Log = log::Logger{};
  // 13.
  if (o.binding.empty()) log::Fatalf("binding flag required.");
  // 14.
  if (!o.binding_add_interfaces.empty()) {
    auto more =
        sniffer::parseIfaceBinding(o.binding_add_interfaces, o.support_ipv6->String() != "false");
    for (const auto& b : more) o.binding += "," + b;
  }
  // 15.
  auto binds = host::ParseBindings(o.binding, true);
  if (!binds) log::Fatalln("invalid binding", o.binding);
  if (!binds->ns.empty()) log::Fatalln("invalid binding namespace", o.binding);
  s.configuredBinding = o.binding;
  bool anyIPv6 = false;
  o.binding.clear();
  for (const auto& b : binds->bind) {
    if (!o.binding.empty()) o.binding += ",";
    o.binding += b;
    anyIPv6 = anyIPv6 || b.starts_with("[");
  }
  // 16.
  const std::string ipv6 = o.support_ipv6->String();
  s.supportIPv6 = ipv6 == "true" || (ipv6 == "auto" && anyIPv6);
  // 17.
  std::transform(o.capture_mode.begin(), o.capture_mode.end(), o.capture_mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto mode = sniffer::ParseCapSyncMode(o.capture_mode);
  if (!mode) log::Fatalf("Unknown capture mode");
  s.captureMode = *mode;
  // 18.
  // The scale follows the filter, which keeps at most 8 bits of the port.
  s.subsampleScale = twa::dbagent::SubsampleScale(
      o.subsample_scaling, sniffer::FilterSubsampling(o.capture_subsampling));
  // Unset, the filter also takes tagged frames.
  s.vlanLevelSet = !cfg.Source("vlan-level").empty();
  // 19. Zero or a negative limit means no limit.
  sniffer::SetStreamLengthLimit(
      static_cast<int>(std::clamp<int64_t>(o.stream_length_limit, INT32_MIN, INT32_MAX)));
  checkMaxConn(o.max_conn);
  budget::SetLimit(o.mem_budget);
  sniffer::SetMaxWorkers(static_cast<int>(std::clamp<int64_t>(o.max_workers, 1, INT32_MAX)));
  checkMaxQuerySlots(o.max_query_slots);
  // 20.
  if (o.max_digest_length < 1 || o.max_digest_length > kMaxDigestLength)
    o.max_digest_length = kMaxDigestLength;
  s.maxDigestLength = o.max_digest_length;
  // 21. The prefixes reach the digester in configInit, after validation.
  s.digestStopwords = o.digest_stopwords.Items();
  // 22.
  twa::dbagent::SetDenylistedTags(o.tag_denylist.Items());
  twa::dbagent::SetAllowlistedTags(o.tag_allowlist.Items());
  twa::dbagent::ApplyTagDenylist(o.tag_denylist.Items(), &s.tagSwitches);
  if (s.tagSwitches.disableDbMetrics) {
    log::Printf("Disabling 'db' query tag metrics");
    o.disable_db_metrics = true;
  }
  if (s.tagSwitches.disableUserMetrics) {
    log::Printf("Disabling 'user' query tag metrics");
    o.disable_user_metrics = true;
  }
  if (s.tagSwitches.disableCallerMetrics) {
    log::Printf("Disabling 'origin' query tag metrics");
    o.disable_caller_metrics = true;
  }
  // 23, 24. The sampler's start-up filters, debug-queries among them.
  s.samplerOptions = queryagent::SamplerOptions{
      .hostID = o.host_id,
      .dryRun = o.dry_run,
      .sampleMinFamilyTime = o.sample_min_family_time,
      .sampleInterval = o.sample_interval,
      .maxSampleSlots = o.max_sample_slots,
      .sampleRateLimit = o.sample_rate_limit,
      .queryAuditPattern = o.query_audit_pattern,
      .enableAuditFirstFilter = o.enable_audit_first_filter,
      .debugQueries = o.debug_queries,
      .queryWhitelistPattern = o.query_whitelist_pattern,
      .queryBlacklistPattern = o.query_blacklist_pattern,
      .maxSampleLength = o.max_sample_length,
      .maxImportantSampleLength = o.max_important_sample_length,
      .now = nullptr,
      .uniform = nullptr,
  };
  auto filters = queryagent::NewStartupFilters(s.samplerOptions);
  if (!filters) log::Fatalf("%s", filters.error());
  s.startupFilters = std::move(*filters);
  // 25.
  setProcessors(cfg, o);
  checkPrometheus(o);
}

}  // namespace snifferagent

}  // namespace twa::app
