/*
 * Gives the program its identity, defaults and option names, then reads the configuration into
 * Options. Control runs one way: readOptions sets what must precede registration,
 * snifferagent::ConfigInit registers the capture and reporting options, and dbagent::ConfigInit
 * adds the rest and parses. The registry is given pointers into Options, so that object must stay
 * in place for as long as the registry is used. Parsing comes last because a name has to be
 * registered before a value for it can be read. Apart from the host-id check, the values are
 * validated later, by the caller.
 */
#include "app/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/identity.h"
#include "base/format.h"
#include "log/log.h"

namespace twa::app {

// Accepts 0, 2 or 4 bytes as they are and completes a single byte with a space. Any other length
// is an error and leaves the previous delimiters in place. Lengths are in bytes, so one non-ASCII
// character counts as several.
Error TagDelimiters::Set(std::string_view text) {
  switch (text.size()) {
    case 0:
    case 2:
    case 4:
      text_ = text;
      return Error();
    case 1:
      // The given character separates name from value and the added space separates tags: ":" is
      // stored as ": ", which fits "a:1 b:2".
      text_ = std::string(text) + " ";
      return Error();
    default:
      return Error("invalid number of delimiters");
  }
}

// The order matters: defaults set before registration appear in listings and can still be
// overridden by the parse, which happens inside the last call. Nothing assigned after that call
// could be overridden by the user.
void readOptions(config::Config& cfg, Options& o) {
  // 1. The digest-mode choice; the numbers are the digester's mode bits.
  o.digest_mode.emplace(
      std::map<std::string, int64_t>{
          {"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}},
      "default");
  // 2. Defaults that must be in place before registration, so listings show them.
  o.metrics_agent_name = "tw-redis-metrics";
  o.metric_name_prefix = "tw_redis_query";
  o.error_metric_kind = "redis";
  // A systemd unit's RuntimeDirectory= is the service's own: the lock goes there.
  if (const char* rd = std::getenv("RUNTIME_DIRECTORY"); rd && *rd) {
    std::string first(rd);
    // systemd separates several runtime directories with colons, and the first is used:
    // "/run/a:/run/b" gives "/run/a". Without a colon, find returns npos and the whole text is
    // kept. It is only a default; a configured lock-dir replaces it.
    o.lock_dir = first.substr(0, first.find(':'));
  }
  // 3. Identity.
  cfg.Name = std::string(kAgentName);
  cfg.Version = std::string(kVersion);
  cfg.Synopsis = std::string(kSynopsis);
  // Two paths in one text, separated by a comma.
  cfg.ConfigFile = std::string(kDefaultConfigFiles);
  cfg.EnvPrefix = std::string(kEnvPrefix);
  cfg.BuildVersion = BuildVersion();
  // Not registered as an option here, so this value is what configureSniffer hands to each
  // sniffer.
  o.report_incomplete_payload = true;
  o.digest_pfx_collapse.Assign({});
  // 4. The registry and the entry point's own options.
  cfg.Init();
  cfg.Add(&o.rtime_warn, "rtime-warn",
          "If response time is higher than rtime-warn, log extra debug");
  // The registry gets the address of the value held inside digest_mode, so the emplace above must
  // come first; there is nothing to point at before it.
  cfg.Add(
      &*o.digest_mode, "digest-mode",
      "Digest mode: aggressive (default): strips after first non alpha; hexterminator: tries "
      "to preserve structure stripping hex suffixes/parts; cmdonly: preserves only the command");
  // 5. This agent's defaults over the generic agent's.
  o.stream_length_limit = 100;
  // Set ahead of registration like the other defaults, so that a configured capture-mode still
  // wins.
  o.capture_mode = "auto";
  // 6. Registration and parsing; validation follows in configInit.
  snifferagent::ConfigInit(cfg, o);
}

namespace snifferagent {

// Registers the options for capture, logging, the API, sampling and Prometheus, then hands over to
// dbagent::ConfigInit, which parses. An option added after that hand-over would not be known to
// the parse.
void ConfigInit(config::Config& cfg, Options& o) {
  // readOptions has already called Init and added two options by now, so this relies on a repeated
  // Init keeping them.
  cfg.Init();
  // Hiding goes by name and happens before the names are registered. When an option listed here is
  // renamed, its entry must change too, or the new name shows in the normal usage listing.
  cfg.AddHidden({"metrics-agent-name", "tag-with-conn-id-level", "robust-rate", "robust-timeout",
                 "override-os-certs", "skip-certs", "sample-batch-size", "dump-file",
                 "capture-mode", "binding-add-interfaces", "capture-subsampling",
                 "subsample-scaling", "profiling", "fetch-config", "query-log-buffer-size",
                 "pid-dir", "query-comment-pattern", "mysql-metrics-uri", "query-audit-pattern",
                 "enable-audit-first-filter", "block-fanout", "autolimit-digest-rate",
                 // named hidden here although this agent never registers them
                 "samples-per-interval", "sample-distribution-factor"});
  // Three states rather than a bool: "auto" leaves the decision to start-up, which settles it as
  // the plain bool Settings::supportIPv6. As with digest-mode, the value must exist before its
  // address is registered below.
  o.support_ipv6.emplace(std::map<std::string, int64_t>{{"auto", 0}, {"false", 1}, {"true", 2}},
                         "auto");

  cfg.Add(&o.metrics_agent_name, "metrics-agent-name",
          "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  cfg.Add(&o.tag_with_conn_id_level, "tag-with-conn-id-level",
          "Tag each query with its connection id");
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout",
          "Maximum permitted time for exceeding --robust-rate");
  // An empty URI is a meaningful setting here, the one that turns metrics off, so it has to be
  // allowed before the parse sees it.
  o.aggr_uri.AllowEmpty();
  cfg.Add(&o.aggr_uri, "aggr-uri",
          "The URI of the Tarnwell tw-aggregator agent; empty ('') sends no metrics");
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  // A proxy URI can carry a user name and password.
  cfg.AddRedacted("proxy-uri");
  // When this is empty, Settings::client stays null, and the run tests that pointer to decide
  // whether it may talk to the API.
  cfg.Add(&o.api_uri, "api-uri",
          "The URI of the Tarnwell API. Empty ('') runs standalone: no API at all, no "
          "api-token needed, no configuration fetched, no check-in, event or digest sent; "
          "metrics still go to aggr-uri and query-log is still written. (The hidden dry-run "
          "instead mutes everything sent, the metrics too, and leaves query-log empty.)");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto",
          "Use the binary protocol when sending to tw-aggregator");
  cfg.Add(&o.aggr_statsd_proto, "aggr-statsd-proto",
          "Send StatsD lines (name:value|c, |g, |ms; the host id is the first name component) "
          "to aggr-uri, for a StatsD server such as collectd's statsd plugin or netdata; "
          "overrides aggr-bin-proto");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  cfg.AddSensitive("api-token");
  cfg.Add(&o.query_obfuscation, "query-obfuscation",
          Format("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  // If this is set, pcap-helper and capture-device are not used: AgentRun::Capture tests the file
  // first, then the helper.
  cfg.Add(&o.dump_file, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.pcap_helper, "pcap-helper",
          "Fully qualified filename of the pcap helper binary for unprivileged operation");
  // Left empty, it puts no limit on the device search, and the binding alone decides which devices
  // are captured.
  cfg.Add(&o.capture_device, "capture-device",
          "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&o.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&o.capture_timeout, "capture-timeout",
          "Maximum time to wait before emptying capture buffer");
  cfg.Add(&*o.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  // The sniffer is given this value only when some source set it, so the default shown in listings
  // is not itself passed on.
  cfg.Add(&o.vlan_level, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&o.vlan_id, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&o.binding_add_interfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(&o.max_conn, "max-conn", "Track at most this many connections");
  cfg.Add(&o.binding, "binding",
          "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // The value is an exponent, not a ratio: 3 captures one connection in 8, and 0 captures them
  // all.
  cfg.Add(&o.capture_subsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&o.log_dir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.log_max_size, "log-max-size",
          "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  // api::Profile takes the text apart at start-up; of the kinds it knows, only cpu and heap can be
  // taken.
  cfg.Add(&o.profiling, "profiling",
          "Profile this process with gperftools and send the profile to the API, given as "
          "type/interval, for example cpu/30s");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.query_log_buffer_size, "query-log-buffer-size",
          "Buffer size, in bytes, for the query log.");
  // The default shown may come from RUNTIME_DIRECTORY, which readOptions has already applied.
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.stream_length_limit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&o.mem_budget, "mem-budget",
          "Memory, in bytes, for what traffic makes the agent keep (held packets, partial "
          "messages, packets queued for workers, commands waiting for replies); beyond it the "
          "connections holding the most give theirs up. 0 for no budget");
  cfg.Add(&o.max_workers, "max-workers",
          "Run at most this many connection workers (threads) at once; further connections are "
          "processed on the capture thread");
  // This alone does not drop query texts: they are still kept when query-log is set, as the log
  // needs them.
  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern", "DEPRECATED");
  cfg.Add(&o.max_digest_length, "max-digest-length",
          "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.mysql_metrics_uri, "mysql-metrics-uri",
          "The URI of the Tarnwell tw-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Tarnwell's agents");
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(&o.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the "
          "identifier");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.query_audit_pattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match "
          "this pattern will be sampled at the first occurrence.");
  cfg.Add(&o.enable_audit_first_filter, "enable-audit-first-filter",
          "Enable the audit-first query sample filter");
  cfg.Add(&o.num_procs, "num-procs", "Maximum number of processors to use at once");
  cfg.Add(&o.cpu_list, "cpu-list",
          "Processors to pin the agent to, as a list such as 2-5,8 (instead of num-procs)");
  cfg.Add(&o.digest_queue_size, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more "
          "queries than this are seen in a second they will be discarded, and we will try to "
          "send the digest the next time we see the query.");
  cfg.Add(&o.block_fanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is "
          "full.");
  cfg.Add(&o.debug_queries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.autolimit_digest_rate, "autolimit-digest-rate",
          "Automatically set digest levels to limit digest rate");
  // An empty value also spares the capture some work: configureSniffer then records no sniffers
  // for the endpoint.
  cfg.Add(&o.prometheus_listen, "prometheus-listen",
          "Serve Prometheus metrics at http://ADDR:PORT/metrics (:PORT for every address, "
          "[ADDR]:PORT for IPv6); off when empty");
  // With a limit of 10 and 50 digests seen, 10 get their own series and the other 40 are summed
  // into one.
  cfg.Add(&o.prometheus_max_digests, "prometheus-max-digests",
          "Digests shown as their own Prometheus series (the top ones by time spent); the "
          "rest are summed under digest other");
  cfg.Add(&o.prometheus_max_clients, "prometheus-max-clients",
          "Client hosts shown as their own Prometheus series (the top ones by time spent); the "
          "rest are summed under client other");
  cfg.Add(&o.prometheus_top_window, "prometheus-top-window",
          "The time over which digests and client hosts are ranked for Prometheus");

  // Must stay the last statement, because the call parses the configuration and may end the
  // process.
  dbagent::ConfigInit(cfg, o);
}

}  // namespace snifferagent

namespace dbagent {

// Registers the remaining options, parses, and then acts on the results in a fixed order: the two
// print-and-exit options, the log level, and last the required host id.
void ConfigInit(config::Config& cfg, Options& o) {
  cfg.AddHidden({"license", "help-secret", "disable-tagging", "disable-db-metrics",
                 "disable-user-metrics", "disable-caller-metrics", "digest-stopwords",
                 "tag-blacklist", "dry-run", "enable-cardinality-metrics", "max-cardinality-slots",
                 "max-sample-length"});
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  cfg.Add(&o.log_level, "log-level",
          Format("Logging level (%s, %s, ... %s)", log::LevelName(0), log::LevelName(1),
                 log::LevelName(6)));
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics",
          "Disable per-host metrics for queries");
  // Zero stands for "not given" and is what the check at the end looks for, so no host can have
  // the id 0.
  o.host_id = 0;
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.digest_stopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.max_sample_slots, "max-sample-slots",
          "Max number of families to simultaneously keep sample data for");
  cfg.Add(&o.tag_delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Add(&o.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // The old name writes to the same field as tag-denylist, so code that reads the list need not
  // know which name was used. Only the new name appears in the normal listing.
  cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.enable_query_tags, "enable-query-tags",
          "Enable collecting and sending query tags to the API");
  // Differs from an empty api-uri: the client may still exist, so code that sends has to test this
  // flag as well, as NoTrafficAction does.
  cfg.Add(&o.dry_run, "dry-run",
          "If enabled, everything the agent sends is muted (API writes, the aggregator's "
          "metrics, query samples) and query-log is left empty; to run without the API, use "
          "--api-uri '' instead");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate",
          "Maximum number of digests to send on average");
  cfg.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&o.sample_interval, "sample-interval",
          "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&o.max_sample_length, "max-sample-length",
          "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  // Setting this makes the decoders keep query texts even with sampling disabled.
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
          "is empty.");

  // An Error tests true when it holds a failure. By this point every option above, in all three
  // functions, has been registered.
  if (Error err = cfg.Parse()) {
    // No log file is open yet: the line goes to standard error.
    log::Fatalf("%s", err.Message());
  }
  // Handled before the host-id check, so that the full listing can be printed without any
  // configuration. Passing true includes the hidden options.
  if (o.help_secret) {
    cfg.Usage(true);
    cfg.Exit(0);
    // Keeps the steps below from running should cfg.Exit come back to its caller.
    return;
  }
  if (o.license) {
    // fputs needs a terminating zero, which a string_view does not promise, so the text is copied
    // into a string first.
    std::string text(LicenseText());
    text += '\n';
    std::fputs(text.c_str(), cfg.Out);
    cfg.Exit(0);
    return;
  }
  // Clamped before the cast to int, so a huge value cannot wrap: 5000000000 becomes 8 and -7
  // becomes -1. The range is wider than the levels 0 to 6 named in the help text.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, -1, 8)));
  if (o.host_id == 0) log::Fatalf("host-id flag required.");
}

}  // namespace dbagent

}  // namespace twa::app
