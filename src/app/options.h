// The agent's options: every variable the option registry fills, with the
// defaults of the generic agents (the entry point changes a few of them
// before they are registered), and the three registration steps.
//
// Main thread only, before any task starts; afterwards the values are read
// and never written (except where a Part of the run says otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"
#include "config/config.h"
#include "config/value.h"

namespace twa::app {

// Two delimiters of query tags: name/value, then tag/tag. Set from text: empty
// is kept, one character gets a blank appended, 2 or 4 characters are kept,
// any other length is "invalid number of delimiters".
class TagDelimiters : public config::Value {
 public:
  explicit TagDelimiters(std::string text) : text_(std::move(text)) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

struct Options {
  using Duration = twa::Duration;
  // Start-up values of this agent that are not options, fixed by configInit.
  std::string metric_name_prefix;
  std::string error_metric_kind;
  bool report_incomplete_payload = false;

  // Registered by the entry point.
  Duration rtime_warn = std::chrono::hours(1);
  std::optional<config::StringChoose> digest_mode;  // built by configInit

  // Registered by the sniffer agent.
  std::string metrics_agent_name;  // the entry point sets this agent's default
  uint64_t tag_with_conn_id_level = 0;
  double robust_rate = 1;
  Duration robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{"{RUNDIR}/tarnwell/tw-aggregator/ipc.gob", "127.0.0.1:8034"};
  std::string proxy_uri;
  std::string api_uri = "https://api.tarnwell.com/api";
  bool override_os_certs = false;
  bool skip_certs = false;
  bool aggr_bin_proto = true;
  bool aggr_statsd_proto = false;
  int64_t sample_batch_size = 0;
  std::string api_token;
  int64_t query_obfuscation = 0;
  std::string dump_file;
  std::string pcap_helper;
  std::string capture_device;
  std::string capture_mode = "sync";
  int64_t capture_buflen = 8388608;
  int64_t capture_snaplen = 65552;
  int64_t capture_timeout = 0;
  std::optional<config::StringChoose> support_ipv6;  // built at registration
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  std::string binding_add_interfaces;
  int64_t max_conn = 8000;
  std::string binding;
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;
  std::string log_dir = "/var/log/tarnwell/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  int64_t query_log_buffer_size = 4096;
  // Under /run, where only root creates: not /run/lock, which anyone writes.
  std::string lock_dir = "/run/de-ravaz-uziva";
  std::string pid_dir = "/var/run";
  int64_t stream_length_limit = 400;
  int64_t mem_budget = int64_t{64} << 20;
  int64_t max_workers = 256;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_comment_pattern;
  int64_t max_digest_length = 2048;
  std::string mysql_metrics_uri;
  std::string run_dir = "/var/run/tarnwell";
  int64_t max_query_slots = 20000;
  config::StringSlice digest_pfx_collapse;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  int64_t num_procs = 1;
  std::string cpu_list;
  int64_t digest_queue_size = 500;
  bool block_fanout = false;
  std::string debug_queries;
  bool autolimit_digest_rate = true;

  // Registered by the database agent.
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  TagDelimiters tag_delimiters{"= "};
  int64_t max_tag_slots = 1000000;
  config::StringSlice tag_denylist{"uuid"};  // also registered as tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;

  // The Prometheus exposition endpoint.
  std::string prometheus_listen;
  int64_t prometheus_max_digests = 100;
  int64_t prometheus_max_clients = 100;
  Duration prometheus_top_window = std::chrono::minutes(5);
};

// Start-up up to and including reading every option source: identity,
// entry-point options and changed defaults, then the sniffer agent's
// registration and the database agent's ConfigInit. A failure ends the
// process (status 1, or 0 after a listing). configInit (agent.h) goes on
// with validation.
void readOptions(config::Config& cfg, Options& o);

namespace snifferagent {
// Registers the sniffer agent's options, then runs the database agent's
// ConfigInit (which parses every source).
void ConfigInit(config::Config& cfg, Options& o);
}  // namespace snifferagent

namespace dbagent {
// Registers the database agent's options, parses every source and handles
// help-secret, license, log-level and host-id.
void ConfigInit(config::Config& cfg, Options& o);
}  // namespace dbagent

}  // namespace twa::app
