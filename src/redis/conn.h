// RedisConnectionState: the Redis decoder of one tracked TCP connection.
//
// The connection tracker calls the handler operations of one connection from
// one thread at a time (the capture thread or the connection's worker), so
// the state has no lock. On each request the state machine parses every
// complete command of the client stream, digests it and keeps one pending
// event per command, stamped with the capture time of the packet that
// completed it; an incomplete command stays in the stream until its bytes
// arrive. The next server packet carrying reply data completes every pending
// command with its capture time and sends them on the shared query-event
// queue, waiting while it is full (back-pressure from the query pipeline
// onto capture).
//
// Server data that answers no command does not complete anything: push
// frames and pub/sub messages (see ReplyScanner). Commands the server does
// not answer (CLIENT REPLY OFF, SKIP) are sent at once with the 1 µs that
// marks an unknown response time. Commands still pending when the
// connection ends are not sent: they are counted as unanswered. A response
// of 1 s or more keeps its time, except for blocking commands (BLPOP, WAIT,
// XREAD BLOCK ...), whose waits the client chose: those get the 1 µs mark
// and count as untimed. After bytes the server refuses (it answers with an
// error and closes the connection) nothing more is counted. After data was
// lost, or when a connection's first bytes are no request, parsing resumes
// only where a command certainly begins; bytes lost inside a bulk string of
// known length only turn that value into a placeholder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/query_event.h"
#include "redis/reply.h"
#include "redis/replytally.h"
#include "redis/resp.h"
#include "sniffer/reader.h"

namespace twa::redis {

enum RedisTransactionState : uint8_t {
  ST_INIT = 0,
  ST_RESET = 1,
  ST_REQ_PROCESSING = 2,
  ST_REQ_PROCESSED = 3,
  ST_CORRUPTED = 4,
};
// "ST_INIT" .. "ST_CORRUPTED"; "ST_UNKNOWN" for other values.
std::string_view StateName(RedisTransactionState s);

// Texts of events whose query text is not kept.
inline constexpr std::string_view kSamplingDisabled = "sampling-disabled";

// The Redis record behind QueryEvent. Owned by its connection state while
// pending; immutable once sent. The event pool's records derive from it.
class RedisQueryEvent : public QueryEvent {
 public:
  uint64_t query = 0;
  // A copy of the connection's: sharing it would make every event's release
  // a locked update of one count that the capture thread also writes.
  std::string origin;
  std::string_view action = "query";
  std::string_view verb;  // points into the immutable command table
  std::string text;
  std::string digest;
  WallTime timestamp{};
  twa::Duration duration{0};
  bool blacklist = false;
  bool truncated = false;
  // A blocking command: a response of 1 s or more gets the unknown time.
  bool blocking = false;
  std::string_view textEmptyReason;  // empty or kSamplingDisabled
  ExposedFacts exposed;

  // Back to a new record's values, keeping the storage of the texts (the
  // event pool reuses records). A new field must be reset here too.
  void Reset() {
    query = 0;
    origin.clear();
    action = "query";
    verb = {};
    text.clear();
    digest.clear();
    timestamp = {};
    duration = twa::Duration(0);
    blacklist = false;
    truncated = false;
    textEmptyReason = {};
    exposed.server = {};
    exposed.replyBytes = 0;
    exposed.errorClass = 0;
    exposed.lateVerb = {};
    exposed.lateBytes = 0;
    blocking = false;
  }

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return {}; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  twa::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklist; }
  bool IsCursorOp() const override { return false; }
  twa::Duration LockTime() const override { return twa::Duration(0); }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<Tag>& Tags() const override;
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  WallTime Timestamp() const override { return timestamp; }
  std::string_view User() const override { return {}; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }
  const ExposedFacts* Exposed() const override { return &exposed; }
};

// Watches what a connection's decoder finds besides its events: every
// command, known to the digest table or not, when each event leaves, and
// where each reply ends (ReplySink). For tools that need more than the
// events (the human report). Called on the connection's thread, in stream
// order; without an observer a connection pays one test per command.
class ConnectionObserver : public ReplySink {
 public:
  // A command as received: its name (an inline command: the whole line) and
  // arguments, its pending event (null when the digest table does not know
  // the command), and whether the server answers it (CLIENT REPLY).
  virtual void OnCommand(std::string_view command, std::span<const std::string_view> args,
                         const RedisQueryEvent* ev, bool answered) = 0;
  // An event leaves for the queue; end is the capture time that completed
  // it, zero when its response time is unknown.
  virtual void OnSent(const RedisQueryEvent& ev, pcap::PacketTime end) = 0;
  // The connection ended before ev was answered; it is never sent.
  virtual void OnUnanswered(const RedisQueryEvent& ev) { (void)ev; }
};

// What the decoders of the process could not count in full, totals since
// start (every connection, every thread).
struct CommandLoss {
  uint64_t valuesStreamed = 0;  // bulk values streamed past, never held
  uint64_t unanswered = 0;      // commands whose connection ended before a reply
  uint64_t untimed = 0;         // commands counted with the unknown time (1 µs)
};
CommandLoss GetCommandLoss();

// Whether a command (lower-case verb, its arguments) may wait for data or
// replicas, so that its response time is a wait the client chose: the
// blocking list and sorted-set pops, XREAD and XREADGROUP with BLOCK (an
// option, before STREAMS), WAIT and WAITAOF.
bool IsBlocking(std::string_view verb, std::span<const std::string_view> args);

class RedisConnectionState final : public sniffer::TcpConnectionHandler {
 public:
  // events must outlive the state. keepQueryText is the query-text flag: on
  // when `disable-sampling` is off or `query-log` is set. With servers,
  // events also carry the server endpoint (kept there, which must outlive
  // them), reply sizes and error classes, for the Prometheus endpoint.
  RedisConnectionState(QueryEventChan* events, bool keepQueryText,
                       std::shared_ptr<ServerNames> servers = nullptr);

  void OnClear() override;
  void OnConninfo(const sniffer::MetricAgentData& info) override;
  sniffer::DecoderResponse OnRequest(pcap::PacketTime t, sniffer::TcpReader* reader) override;
  void OnReset() override;
  sniffer::DecoderResponse OnResponse(pcap::PacketTime t, sniffer::TcpReader* reader) override;

  RedisTransactionState State() const { return state; }
  std::string_view Origin() const { return origin ? *origin : std::string_view(); }
  size_t PendingCount() const { return pendingEvents.size(); }
  // Parsing waits for a certain command start (after lost data).
  bool Resyncing() const { return resync_; }
  // observer (may be null) must outlive the state's use.
  void SetObserver(ConnectionObserver* observer) {
    observer_ = observer;
    // The tally, when kept, reads the replies first and passes them on.
    if (exposed_) {
      tally_.SetNext(observer);
    } else {
      replies_.SetSink(observer);
    }
  }
  // Events go to the queue at once, never held back in the thread's batch:
  // for a queue that may end before the thread's next idle point.
  void SendDirect() { direct_ = true; }

  // Memory budget hook: pending commands are charged to the connection's
  // account while they wait; told to give up, they are dropped uncounted
  // (no reply will complete them) and counted in PendingGivenUp.
  void OnGiveUp() override;

 private:
  sniffer::DecoderResponse processLoop(sniffer::TcpReader& reader, std::string_view direction);
  sniffer::DecoderResponse parseMessages(sniffer::TcpReader& reader, std::string_view direction);
  // Whether the reader's first byte follows the last one parsed; resyncs
  // after lost bytes the parser cannot step over.
  void checkContinuity(const sniffer::TcpReader& reader);
  void startResync();
  // level 1: an inline command; 2: an array. whole: every word.
  void oneCommand(std::string_view command, std::span<const std::string_view> args, int level,
                  std::string_view direction, int i, uint32_t left,
                  std::span<const std::string_view> whole);
  // Completes every pending event with end; the zero time marks an unknown
  // end (1 µs each).
  void sendEvents(pcap::PacketTime end);
  // Completes the first n pending events with end.
  void sendFirst(size_t n, pcap::PacketTime end);
  // Sends the events made since index `from` at once: no reply will come.
  void sendUnanswered(size_t from);
  // Replies to the first lostReplyFor_ pending commands were lost: they
  // are sent with the unknown time.
  void settleLostReplies();
  // The connection ended: pending commands are counted as unanswered.
  void dropUnanswered();
  void resetConnection();
  // Budget hook: what one pending record costs, and charging it.
  static int64_t pendingCost(const RedisQueryEvent& ev);
  void chargePending(int64_t bytes) { Charge(bytes); }
  // Whether the server answers a command of these words (the first three;
  // n of 4 means more), following CLIENT REPLY.
  bool takesReply(const std::string_view w[3], int n);
  enum class Resync { kFound, kNeedMore, kGone };
  Resync resyncTo(sniffer::TcpReader& reader);
  // The time of a command completed in a packet of this capture time.
  pcap::PacketTime stampOf(pcap::PacketTime completedIn);

  RedisTransactionState state = ST_INIT;
  sniffer::Offset startingOffset;
  pcap::PacketTime onRequestTs{};
  std::shared_ptr<const std::string> origin;
  std::vector<EventRef<RedisQueryEvent>> pendingEvents;
  QueryEventChan* Events;

  const bool keepQueryText_;
  bool exposed_;
  bool prevHadEvent_ = false;     // within one processLoop call
  pcap::PacketTime stamp_{};      // of the message being handled
  pcap::PacketTime lastStamp_{};  // stamps never go back
  bool resync_ = false;
  // CLIENT REPLY: off until ON; skip this command; skip the next one.
  bool replyOff_ = false;
  bool replySkip_ = false;
  bool replySkipNext_ = false;
  ReplyScanner replies_;
  ConnectionObserver* observer_ = nullptr;
  ReplyTally tally_;  // reply sizes and error classes for the events
  std::shared_ptr<ServerNames> servers_;
  std::string_view server_;
  bool direct_ = false;
  bool answered_ = true;  // of the message being handled
  // A server message begun at `at` and not yet known to be a reply or a
  // push; if a reply, it completes the first `count` pending events.
  struct Undecided {
    bool active = false;
    pcap::PacketTime at{};
    size_t count = 0;
  } undecided_;
  size_t lostReplyFor_ = 0;
  // The request stream: its parser, and the sequence number after the last
  // byte it took.
  RequestParser parser_;
  uint32_t reqSeq_ = 0;
  pcap::PacketTime reqTs_{};  // latest capture time of the request under way
  bool reqSeqKnown_ = false;
  bool lossPending_ = false;  // request bytes were given up since the last call
  // A known command was parsed since the connection began or parsing
  // resynced: refused bytes after that are the client's, not a cut in the
  // capture.
  bool trusted_ = false;
  bool refused_ = false;  // the server refused the client's bytes and closes
};

// Pending commands dropped for the memory budget, over every connection.
uint64_t PendingGivenUp();

// The factory registered with the connection tracker: every new connection
// gets a RedisConnectionState sending to events (which must outlive every
// handler it made), already cleared once. exposed: with what the Prometheus
// endpoint reads (server endpoints kept as long as the factory).
sniffer::TcpConnectionHandlerFactory NewRedisConnectionStateFactory(QueryEventChan* events,
                                                                    bool keepQueryText,
                                                                    bool exposed = false);

}  // namespace twa::redis
