// Capture and connection statistics: four periodic tasks that turn what the
// capture side observes into one sample per tick.
//
// Threads: each task runs on its own thread, waiting on its input queue and
// its tick queue at once; its counters are local to it. SamplePacketStats
// reads the sniffer's statistics, which takes the sniffer's table lock.
// Every sample is stamped with the tick's second and the host identifier,
// and is not sent in dry-run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "pcap/packet.h"
#include "sniffer/sniffer.h"
#include "telemetry/sample.h"

namespace twa::queryagent {

using TickChan = Chan<std::chrono::system_clock::time_point>;

// The task's connection-event totals, indexed by event value, for readers
// on other threads (the exposition endpoint).
using ConnectionEventTotals = std::array<std::atomic<uint64_t>, 10>;

// Connection-event totals since the task started, under
// "agents." + metricPrefix + ".connections", mirrored into *totals when
// given, and every loss figure (redis::Losses) under "agents." + metricPrefix
// + ".loss."; the losses' summary line is logged every
// redis::kLossSummaryTicks ticks. Ends when either queue closes.
void SampleSnifferEvents(Chan<sniffer::ConnectionState>& events, TickChan& ticks,
                         telemetry::SampleChan& samples, uint64_t host, bool dryRun,
                         std::string_view metricPrefix = "tw_redis_query",
                         ConnectionEventTotals* totals = nullptr);

// SYN-to-first-response latencies per tick: host.connections.tput and
// host.connections.time_us. Ends when either queue closes.
void SampleSynResponseEvents(Chan<Duration>& latencies, TickChan& ticks,
                             telemetry::SampleChan& samples, uint64_t host, bool dryRun);

// Where SamplePacketStats reads from; the defaults are the sniffer's and the
// metric families' own.
struct PacketStatsSources {
  std::function<std::expected<pcap::Stat, Error>()> packetStats;
  std::function<std::pair<uint64_t, uint64_t>()> globalStats;  // request, response bytes
  std::function<bool()> isAlive;
};

// libpcap and decoding totals of one device under
// "agents.all.libpcap." + scrubbed device; with withHostTotals, and while
// query metrics are alive, the host's byte totals scaled by subsampleScale;
// with withHostTotals also the Redis decoders' loss totals under
// "agents.all.redis.": values streamed past, commands unanswered, commands
// untimed (process-wide, so given once).
// Ends at the tick after the sniffer's capture ended, or when ticks close.
void SamplePacketStats(std::string_view device, sniffer::TcpConnectionSniffer& sniffer,
                       TickChan& ticks, telemetry::SampleChan& samples, uint64_t host,
                       bool withHostTotals, bool dryRun, uint64_t subsampleScale);
void SamplePacketStats(std::string_view device, const PacketStatsSources& src, TickChan& ticks,
                       telemetry::SampleChan& samples, uint64_t host, bool withHostTotals,
                       bool dryRun, uint64_t subsampleScale);

// Login events: 0 blocked, 1 failure, anything else other.
using LoginEvent = uint8_t;
using LoginEventChan = Chan<LoginEvent>;

// The process-wide login-event queue (created and closed by the agent's
// run; nothing in this agent writes to it). Safe from any thread.
void SetLoginEvents(std::shared_ptr<LoginEventChan> ch);
std::shared_ptr<LoginEventChan> LoginEvents();

// Login events per tick: host.auth.blocked/failure/other.tput. When the
// login-event queue closes it clears the process-wide reference, closes done
// (if given) and ends; when ticks close it ends without closing done.
void SampleLoginFailureEvents(TickChan& ticks, telemetry::SampleChan& samples, uint64_t host,
                              bool dryRun, Signal* done);

}  // namespace twa::queryagent
