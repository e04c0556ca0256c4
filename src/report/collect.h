// The human report's numbers: every command gathered per digest, verb,
// client and key, with every response time kept so that percentiles are
// exact; then one Report, ranked and cut to the top N.
//
// Threads: the capture threads add commands and replies (one lock guards
// all of it); Build runs once the capture has ended.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "dbagent/metrics.h"
#include "pcap/packet.h"

namespace twa::report {

// One command, as a connection's decoder saw it. Views need only last for
// the call. Every response time is kept: 8 bytes a command.
struct CommandRecord {
  uint64_t id = 0;                         // query identifier of the digest
  std::string_view verb;                   // lower-case command name
  std::string_view digest;                 //
  std::string_view client;                 // the connection's client endpoint, "address:port"
  std::optional<Duration> time;            // nullopt when the capture cannot tell it
  std::span<const std::string_view> keys;  // the key arguments
  std::string_view text;                   // the command's text (redacted), its start only...
  bool textCut = false;                    // ...when this is set
  pcap::PacketTime at{};                   // when the request was complete
  bool blocking = false;                   // the response time is a wait (BLPOP, WAIT, ...)
};

// One reply of known size and the command it answers.
struct ReplyRecord {
  uint64_t id = 0;
  std::string_view verb;
  std::string_view digest;
  std::string_view client;
  std::string_view command;  // the command's text (shown with the largest replies)
  bool commandCut = false;   // ...of which only the start is kept
  uint64_t bytes = 0;
  std::string_view error;  // the error reply's class ("ERR", "WRONGTYPE", ...), empty for none
  pcap::PacketTime at{};   // when its command was complete
};

// Response-time statistics of a set of commands. Calls counts them all;
// the times are over the `timed` ones whose response time is known.
// Percentiles are nearest-rank values of the kept times.
struct TimeStats {
  uint64_t calls = 0;
  uint64_t timed = 0;
  int64_t totalNs = 0;
  int64_t meanNs = 0;
  int64_t p50Ns = 0;
  int64_t p99Ns = 0;
  int64_t maxNs = 0;
};

// Error replies by class, most frequent first.
using ErrorCounts = std::vector<std::pair<std::string, uint64_t>>;

struct DigestRow {
  uint64_t id = 0;
  std::string verb;
  std::string digest;
  TimeStats time;
  uint64_t errors = 0;
  ErrorCounts errorsByClass;
  std::vector<std::string> examples;  // distinct command texts, empty when keys are hidden
  uint64_t replies = 0;  // replies of known size
  uint64_t replyBytes = 0;
  uint64_t replyMax = 0;
  double ReplyMean() const {
    return replies ? static_cast<double>(replyBytes) / static_cast<double>(replies) : 0;
  }
};

struct VerbRow {
  std::string verb;
  TimeStats time;
  uint64_t errors = 0;
  ErrorCounts errorsByClass;
};

// One command among the slowest (blocking commands aside).
struct SlowCommand {
  int64_t ns = 0;
  pcap::PacketTime at{};
  std::string client;
  std::string verb;
  std::string digest;
  std::string command;  // empty when keys are hidden
  bool commandCut = false;
};

// A client host (the address without the port) and its connections.
struct ClientRow {
  std::string address;
  uint64_t connections = 0;
  uint64_t calls = 0;
  int64_t totalNs = 0;
};

struct KeyRow {
  std::string key;
  std::vector<std::string> verbs;  // most used first
  uint64_t calls = 0;
  int64_t totalNs = 0;
};

struct LargeReply {
  uint64_t bytes = 0;
  std::string client;
  std::string verb;
  std::string digest;
  std::string command;  // empty when keys are hidden
  bool commandCut = false;
};

// One interval of the timeline. Blocking commands count in calls, not in
// the times.
struct IntervalRow {
  pcap::PacketTime start{};
  uint64_t calls = 0;
  uint64_t timed = 0;
  int64_t p50Ns = 0, p99Ns = 0, maxNs = 0;
  uint64_t errors = 0;
  uint64_t lost = 0;  // times the decoder lost its place in a connection
};

// What the capture could not account for.
struct Unaccounted {
  uint64_t untimed = 0;                                         // commands without a response time
  uint64_t unknownCommands = 0;                                 // commands outside the digest table
  std::vector<std::pair<std::string, uint64_t>> unknownByName;  // most frequent first
  uint64_t holes = 0;  // sequence ranges the capture never had
  uint64_t holeBytes = 0;
  uint64_t discardedBytes = 0;     // data given up unparsed
  uint64_t unmeasuredReplies = 0;  // commands whose reply size is unknown
  uint64_t resyncs = 0;            // times a decoder lost its place in a connection
  uint64_t keysUntracked = 0;      // key uses beyond the key table's capacity
  uint64_t digestsUntracked = 0;   // commands of digests beyond the digest table's capacity
  uint64_t decodeErrors = 0;       // frames the packet decoder refused
  uint64_t encrypted = 0;          // connections that began with a TLS handshake
  // Every loss figure as the agent counts it (redis::Losses): label, JSON
  // name, value.
  struct Loss {
    std::string label, name;
    uint64_t value = 0;
  };
  std::vector<Loss> losses;
};

struct Report {
  // Filled by whoever ran the capture.
  std::vector<std::string> sources;  // files, or "device lo"
  std::string binding;
  pcap::PacketTime first{}, last{};  // first and last packet of the monitored traffic
  bool interrupted = false;

  uint64_t commands = 0;
  uint64_t connections = 0;  // every connection, with a known command or not
  TimeStats all;  // calls: every command; times: blocking commands aside
  std::vector<DigestRow> digests;         // by total time, blocking commands aside
  std::vector<DigestRow> blocking;        // blocking commands' digests, by total wait
  std::vector<SlowCommand> slowest;       // slowest first
  uint64_t errors = 0;                    // error replies
  ErrorCounts errorsByClass;
  std::vector<DigestRow> digestsByErrors;  // digests with error replies, most first
  std::vector<DigestRow> digestsByReply;  // by reply bytes
  std::vector<VerbRow> verbs;             // every verb, by total time
  std::vector<ClientRow> clients;         // by total time
  std::vector<KeyRow> keysByCalls;
  std::vector<KeyRow> keysByTime;
  std::vector<LargeReply> largestReplies;
  Duration interval{0};              // of the timeline; 0: none
  std::vector<IntervalRow> timeline;  // every interval from the first command's to the last's
  std::array<uint64_t, dbagent::kLatencyBandCount> histogram{};
  bool keysHidden = false;
  Unaccounted unaccounted;

  Duration Span() const { return last > first ? last - first : Duration(0); }
};

// Nearest-rank percentile q (0 < q <= 1) of the values, which it reorders;
// 0 when empty.
int64_t Percentile(std::vector<int64_t>& values, double q);

class Collector {
 public:
  struct Options {
    bool keepKeys = true;              // false: no key texts at all (-hide-keys)
    size_t maxKeys = size_t{1} << 20;  // distinct keys kept; later ones are counted only
    // Distinct digests kept; the commands of later ones are gathered per
    // verb under the id 0 and the digest "<verb> (other digests)".
    size_t maxDigests = size_t{1} << 20;
    // Timeline intervals (aligned to whole multiples since the epoch); 0: no timeline.
    Duration interval{0};
  };
  explicit Collector(Options opts);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void Add(const CommandRecord& c);
  void AddReply(const ReplyRecord& r);
  // A command the digest table does not know (no event, no times).
  void AddUnknown(std::string_view name);
  // A connection's decoder began (whatever the connection carries).
  void AddConnection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void AddUnmeasuredReply();
  // An error reply to a command outside the digest table (its class).
  void AddError(std::string_view cls);
  // The decoder lost its place in a connection's data (lost or unparsable).
  void AddLoss(pcap::PacketTime at = {});
  bool KeepsKeys() const;

  // Commands added so far (for a progress line; any thread).
  uint64_t Commands() const { return commands_.load(std::memory_order_relaxed); }
  // Times a decoder lost its place so far (for a progress line; any thread).
  uint64_t Losses() const { return losses_.load(std::memory_order_relaxed); }

  // The timeline's intervals that start at or after from and end at or
  // before to, empty ones included (for a live capture's running rows).
  std::vector<IntervalRow> Intervals(pcap::PacketTime from, pcap::PacketTime to) const;

  // The report, with every ranked list cut to top entries (0: no cut; the
  // verbs are never cut). Call after the last Add.
  Report Build(size_t top) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> commands_{0};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> losses_{0};
};

}  // namespace twa::report
