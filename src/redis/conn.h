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
// marks an unknown response time, as are commands still pending when the
// connection ends. After data was lost, parsing resumes only where a command
// certainly begins.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/query_event.h"
#include "redis/reply.h"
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
  std::string_view textEmptyReason;  // empty or kSamplingDisabled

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
};

class RedisConnectionState final : public sniffer::TcpConnectionHandler {
 public:
  // events must outlive the state. keepQueryText is the query-text flag: on
  // when `disable-sampling` is off or `query-log` is set.
  RedisConnectionState(QueryEventChan* events, bool keepQueryText);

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
    replies_.SetSink(observer);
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
  // Handles one parsed message at the given nesting level (1 = top). Returns
  // false when the message is corrupt.
  bool handleMessage(const RedisPacket& m, int level, std::string_view direction, int i,
                     uint32_t left, std::span<const std::string_view> args,
                     const RedisPacket& whole);
  void oneCommand(std::string_view command, std::span<const std::string_view> args, int level,
                  std::string_view direction, int i, uint32_t left, const RedisPacket& whole);
  // Completes every pending event with end; the zero time marks an unknown
  // end (1 µs each).
  void sendEvents(pcap::PacketTime end);
  // Completes the first n pending events with end.
  void sendFirst(size_t n, pcap::PacketTime end);
  // Sends the events made since index `from` at once: no reply will come.
  void sendUnanswered(size_t from);
  void resetConnection();
  // Budget hook: what one pending record costs, and charging it.
  static int64_t pendingCost(const RedisQueryEvent& ev);
  void chargePending(int64_t bytes) { Charge(bytes); }
  // Whether the server answers this message, following CLIENT REPLY.
  bool takesReply(const RedisPacket* m);
  // The same for a command of these words (the first three; n of 4 means more).
  bool takesReply(const std::string_view w[3], int n);
  // Reads a command that FlatCommand reads at the reader's position into
  // flatWords_, moving the reader past it; false (the reader unmoved) for
  // any other message.
  bool readFlatCommand(sniffer::TcpReader& reader);
  enum class Resync { kFound, kNeedMore, kGone };
  Resync resyncTo(sniffer::TcpReader& reader);
  // The capture time of the packet that completed the message read since start.
  pcap::PacketTime stampOf(const sniffer::TcpReader& reader, sniffer::Offset start);

  RedisTransactionState state = ST_INIT;
  sniffer::Offset startingOffset;
  pcap::PacketTime onRequestTs{};
  std::shared_ptr<const std::string> origin;
  std::vector<EventRef<RedisQueryEvent>> pendingEvents;
  QueryEventChan* Events;

  const bool keepQueryText_;
  bool prevHadEvent_ = false;  // within one processLoop call
  pcap::PacketTime stamp_{};   // of the message being handled
  pcap::PacketTime lastStamp_{};  // stamps never go back
  bool resync_ = false;
  // CLIENT REPLY: off until ON; skip this command; skip the next one.
  bool replyOff_ = false;
  bool replySkip_ = false;
  bool replySkipNext_ = false;
  ReplyScanner replies_;
  ConnectionObserver* observer_ = nullptr;
  bool direct_ = false;
  bool answered_ = true;  // of the message being handled
  // A server message begun at `at` and not yet known to be a reply or a
  // push; if a reply, it completes the first `count` pending events.
  struct Undecided {
    bool active = false;
    pcap::PacketTime at{};
    size_t count = 0;
  } undecided_;
  // Reused across messages so that steady traffic parses without allocating.
  RedisPacket msg_;
  std::vector<std::string_view> argv_;
  std::vector<std::string_view> flatWords_;  // views into the packet being read
  std::vector<std::string> numArgs_;
};

// Pending commands dropped for the memory budget, over every connection.
uint64_t PendingGivenUp();

// The factory registered with the connection tracker: every new connection
// gets a RedisConnectionState sending to events (which must outlive every
// handler it made), already cleared once.
sniffer::TcpConnectionHandlerFactory NewRedisConnectionStateFactory(QueryEventChan* events,
                                                                    bool keepQueryText);

}  // namespace twa::redis
