#include "redis/conn.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/batch.h"
#include "log/log.h"
#include "redis/digest.h"
#include "redis/internal/cmdtable.h"
#include "redis/internal/eventpool.h"
#include "redis/internal/text.h"
#include "redis/redact.h"

namespace twa::redis {
namespace {

using sniffer::DecoderDone;
using sniffer::DecoderNeedMore;
using sniffer::DecoderResponse;
using sniffer::TcpReader;

constexpr auto kMinDuration = std::chrono::nanoseconds(1000);
constexpr auto kMaxDuration = std::chrono::nanoseconds(1000000000);
// Commands waiting for a reply, per connection. A server that answers
// nothing cannot make the list grow without end: beyond this the oldest go
// out with the unknown time.
constexpr size_t kMaxPending = size_t{1} << 18;

// Events finished on a thread that batches (base/batch.h) go onto the queue
// together at its next idle point, or once this many have gathered.
constexpr size_t kEventBatch = 1024;

struct EventBatch final : Batch {
  QueryEventChan* to = nullptr;
  std::vector<QueryEventPtr> items;
  void Flush() override {
    if (!items.empty()) to->SendBatch(&items);
  }
};

void sendEvent(QueryEventChan* ch, QueryEventPtr ev, bool direct) {
  if (direct || !Batching()) {
    ch->Send(std::move(ev));
    return;
  }
  thread_local EventBatch b;
  if (b.to != ch) {
    b.Flush();
    b.to = ch;
  }
  b.items.push_back(std::move(ev));
  Defer(&b);
  if (b.items.size() >= kEventBatch) b.Flush();
}

// True while the reader has unread bytes in its readable run. Looks at two
// packets at most, unlike PayloadStats, which walks the whole run.
bool hasReadable(const TcpReader& r) {
  const auto& pk = r.Stream().packets;
  sniffer::Offset p = r.Pos();
  if (p.packetIx >= pk.size()) return false;
  const auto& cur = pk[p.packetIx];
  if (p.packetOffset < cur.Payload.size()) return true;
  if (p.packetIx + 1 >= pk.size()) return false;
  const auto& next = pk[p.packetIx + 1];
  return !next.Payload.empty() && next.Seq == cur.Seq + static_cast<uint32_t>(cur.Payload.size());
}

// Loss counters of every connection of the process.
std::atomic<uint64_t> gStreamedValues{0};
std::atomic<uint64_t> gUnanswered{0};
std::atomic<uint64_t> gUntimed{0};

void add(std::atomic<uint64_t>& c, uint64_t n) {
  if (n != 0) c.fetch_add(n, std::memory_order_relaxed);
}

// Commands whose reply waits for data or a time-out the client chose: how
// long they take says nothing about the server.
bool hasBlank(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  }
  return false;
}

// Whether the bytes at the reader begin a command for sure: an array whose
// first element is a known command name. 1 yes, 0 no, -1 not enough data.
int commandStartsHere(TcpReader& r) {
  auto b = r.ReadByte();
  if (b.err) return -1;
  if (b.b != '*') return 0;
  auto n = readInt(r);
  if (n.err) return n.err.Is(sniffer::ErrEOF()) ? -1 : 0;
  if (n.value < 1 || n.value > (1 << 20)) return 0;
  b = r.ReadByte();
  if (b.err) return -1;
  if (b.b != '$') return 0;
  auto len = readInt(r);
  if (len.err) return len.err.Is(sniffer::ErrEOF()) ? -1 : 0;
  if (len.value < 1 || len.value > 32) return 0;
  char name[34];
  auto rd = r.Read({reinterpret_cast<uint8_t*>(name), static_cast<size_t>(len.value) + 2});
  if (rd.err) return -1;
  if (name[len.value] != '\r' || name[len.value + 1] != '\n') return 0;
  internal::LowerAscii(name, static_cast<size_t>(len.value));
  return internal::FindCommand(std::string_view(name, static_cast<size_t>(len.value))) ? 1 : 0;
}

std::string_view trimmedText(std::string& s) {
  std::string_view t = internal::TrimSpace(s);
  if (t.size() != s.size()) {
    // In place: the storage stays with s.
    const size_t b = static_cast<size_t>(t.data() - s.data());
    const size_t n = t.size();
    s.erase(0, b);
    s.resize(n);
  }
  return s;
}

}  // namespace

std::string_view StateName(RedisTransactionState s) {
  switch (s) {
    case ST_INIT:
      return "ST_INIT";
    case ST_RESET:
      return "ST_RESET";
    case ST_REQ_PROCESSING:
      return "ST_REQ_PROCESSING";
    case ST_REQ_PROCESSED:
      return "ST_REQ_PROCESSED";
    case ST_CORRUPTED:
      return "ST_CORRUPTED";
  }
  return "ST_UNKNOWN";
}

const std::vector<Tag>& RedisQueryEvent::Tags() const {
  static const std::vector<Tag> kNone;
  return kNone;
}

RedisConnectionState::RedisConnectionState(QueryEventChan* events, bool keepQueryText,
                                           std::shared_ptr<ServerNames> servers)
    : Events(events),
      keepQueryText_(keepQueryText),
      exposed_(servers != nullptr),
      servers_(std::move(servers)) {
  if (exposed_) replies_.SetSink(&tally_);
}

void RedisConnectionState::OnConninfo(const sniffer::MetricAgentData&) {}

DecoderResponse RedisConnectionState::OnRequest(pcap::PacketTime t, TcpReader* reader) {
  if (!origin && reader != nullptr) {
    origin = std::make_shared<const std::string>(reader->GetOrigin());
    const auto& ps = reader->Stream().packets;
    if (exposed_ && !ps.empty()) server_ = servers_->Intern(ps.front().GetDst());
  }
  if (state == ST_INIT) {
    state = ST_RESET;
    log::Debugf("{%s} #### OnRequest state %d %s INIT->RESET reader=%t", Origin(),
                static_cast<int>(ST_INIT), StateName(ST_INIT), reader != nullptr);
  } else if (log::Enabled(log::DEBUG)) {
    std::string ofs = Format("{%d %d}", startingOffset.packetIx, startingOffset.packetOffset);
    log::Debugf("{%s} #### OnRequest state %d %s ofs=%v reader=%t", Origin(),
                static_cast<int>(state), StateName(state), ofs, reader != nullptr);
  }
  if (reader == nullptr) {
    // Request bytes were given up unread. Where the next bytes lie decides
    // whether the command under way survives it (checkContinuity). Pending
    // commands still wait for their replies.
    startingOffset.Reset();
    lossPending_ = true;
    tally_.Lose();
    return DecoderDone;
  }
  settleLostReplies();
  if (state == ST_REQ_PROCESSING) {
    reader->Load(startingOffset);
  } else {
    state = ST_REQ_PROCESSING;
  }
  onRequestTs = t;
  return processLoop(*reader, "Request");
}

pcap::PacketTime RedisConnectionState::stampOf(pcap::PacketTime completedIn) {
  pcap::PacketTime t = completedIn;
  if (t == pcap::PacketTime{}) t = onRequestTs;  // packets without times: the call's
  t = std::max(t, lastStamp_);
  lastStamp_ = t;
  return t;
}

RedisConnectionState::Resync RedisConnectionState::resyncTo(TcpReader& reader) {
  static constexpr uint8_t kStar[1] = {'*'};
  for (;;) {
    if (reader.SkipPast(kStar)) {
      // No command can start in what is readable: skip it all.
      reader.Seek(reader.RemainingBytes(), 1);
      return Resync::kGone;
    }
    sniffer::Offset at = reader.Pos();
    --at.packetOffset;  // the '*' itself (a position never stands before a packet's first byte)
    reader.Load(at);
    int verdict = commandStartsHere(reader);
    reader.Load(at);
    if (verdict < 0) return Resync::kNeedMore;
    if (verdict > 0) {
      resync_ = false;
      log::Debugf("{%s} Request resynchronised", Origin());
      return Resync::kFound;
    }
    reader.Seek(1, 1);
  }
}

bool RedisConnectionState::takesReply(const std::string_view w[3], int n) {
  bool answered = !replyOff_ && !replySkip_;
  if (n == 3 && internal::EqualFold(w[0], "client") && internal::EqualFold(w[1], "reply")) {
    if (internal::EqualFold(w[2], "on")) {
      replyOff_ = false;
      answered = true;
    } else if (internal::EqualFold(w[2], "off")) {
      replyOff_ = true;
      answered = false;
    } else if (internal::EqualFold(w[2], "skip")) {
      if (!replyOff_) replySkipNext_ = true;
      answered = false;
    }
  } else if (n == 1 && internal::EqualFold(w[0], "reset")) {
    // RESET turns replies on again before it answers.
    replyOff_ = false;
    replySkipNext_ = false;
    answered = !replySkip_;
  }
  // A skip lasts for one command, whatever it is.
  replySkip_ = replySkipNext_;
  replySkipNext_ = false;
  return answered;
}

DecoderResponse RedisConnectionState::processLoop(TcpReader& reader, std::string_view direction) {
  DecoderResponse res = parseMessages(reader, direction);
  // Reuse storage of ordinary commands; let go of what a large one needed.
  parser_.ShrinkStorage();
  return res;
}

void RedisConnectionState::checkContinuity(const TcpReader& reader) {
  const bool lost = lossPending_;
  lossPending_ = false;
  if (resync_) return;
  const auto& ps = reader.Stream().packets;
  const sniffer::Offset at = reader.Pos();
  if (at.packetIx >= ps.size()) return;
  const uint32_t seq = ps[at.packetIx].Seq + at.packetOffset;
  if (!reqSeqKnown_) {
    if (lost) startResync();
    return;
  }
  const int32_t gap = static_cast<int32_t>(seq - reqSeq_);
  if (gap == 0) return;  // whatever was given up, this parser had read it all
  // Between requests with nothing lost: a stream that starts anew.
  if (!lost && !parser_.InRequest()) return;
  // Bytes were lost inside a bulk string whose length is known: the
  // command goes on after them, with that value streamed past.
  if (gap > 0 && parser_.InRequest() && parser_.SkipLost(static_cast<uint64_t>(gap))) {
    reqSeq_ = seq;
    return;
  }
  startResync();
}

void RedisConnectionState::startResync() {
  parser_.Reset();
  resync_ = true;
  tally_.Lose();
  trusted_ = false;
  reqSeqKnown_ = false;
  if (observer_) observer_->OnLoss();
}

DecoderResponse RedisConnectionState::parseMessages(TcpReader& reader, std::string_view direction) {
  prevHadEvent_ = false;
  int i = 0;
  const bool debug = log::Enabled(log::DEBUG);
  const auto& ps = reader.Stream().packets;
  checkContinuity(reader);
  if (refused_) {
    // The server closes the connection after refusing its bytes: nothing
    // after them runs.
    reader.Seek(reader.RemainingBytes(), 1);
  }
  while (hasReadable(reader)) {
    if (resync_) {
      Resync r = resyncTo(reader);
      if (r == Resync::kNeedMore) {
        reader.TrimAndSave(&startingOffset);
        return DecoderNeedMore;
      }
      if (r == Resync::kGone) break;
    }
    sniffer::Offset at = reader.Pos();
    if (at.packetOffset == ps[at.packetIx].Payload.size()) {
      at = {at.packetIx + 1, 0};  // hasReadable: the next packet continues the run
      reader.Load(at);
    }
    const pcap::TcpPacket& pk = ps[at.packetIx];
    // The second counter of the debug lines is the readable bytes left.
    const uint32_t left = debug ? reader.RemainingBytes() : 0;
    size_t pos = at.packetOffset;
    // A command's time is the latest capture time of the packets it spans
    // (reassembly may have put an earlier-captured packet after a later one).
    if (!parser_.InRequest()) reqTs_ = pcap::PacketTime{};
    reqTs_ = std::max(reqTs_, pk.Timestamp);
    const ParseStatus st = parser_.Parse(pk.Payload, &pos);
    reader.Load({at.packetIx, static_cast<uint32_t>(pos)});
    reqSeq_ = pk.Seq + static_cast<uint32_t>(pos);
    reqSeqKnown_ = true;
    if (st == ParseStatus::kNeedMore) continue;
    if (st == ParseStatus::kCorrupt) {
      log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", Origin(), direction, i, left,
                  static_cast<int>(MSG_CORRUPT));
      if (trusted_) {
        // Bytes the server refuses after commands it took: it answers with
        // an error and closes the connection, running nothing after them.
        refused_ = true;
        reader.Seek(reader.RemainingBytes(), 1);
        break;
      }
      // Perhaps a connection first seen inside a command: go on where a
      // command certainly begins.
      startResync();
      prevHadEvent_ = false;
      ++i;
      continue;
    }
    add(gStreamedValues, parser_.Streamed());
    const auto words = parser_.Words();
    bool hadEvent = false;
    if (!words.empty()) {
      stamp_ = stampOf(reqTs_);
      std::string_view w[3];
      const int n = static_cast<int>(std::min<size_t>(words.size(), 4));
      for (int k = 0; k < std::min(n, 3); ++k) w[k] = words[k];
      const bool answered = takesReply(w, n);
      answered_ = answered;
      if (debug) {
        log::Debugf("{%s} %s[%d/%d] OK PACKET [arraylen:%d] %+v", Origin(), direction, i, left,
                    words.size(), RedactedPacket(RedisPacket::FromWords(words)));
      }
      const size_t before = pendingEvents.size();
      oneCommand(words[0], words.subspan(1), parser_.Inline() ? 1 : 2, direction, i, left, words);
      hadEvent = pendingEvents.size() > before;
      if (answered && exposed_) tally_.Expect(hadEvent ? pendingEvents[before].get() : nullptr);
      // A command the server knows: this is the client's request stream, not
      // bytes the capture cut into.
      if (hadEvent) trusted_ = true;
      if (!answered) sendUnanswered(before);
      if (pendingEvents.size() > kMaxPending) sendFirst(pendingEvents.size() - kMaxPending, {});
    } else {
      takesReply(nullptr, 0);  // the server resets its client after an empty request too
    }
    prevHadEvent_ = hadEvent;
    ++i;
  }
  log::Debugf("{%s} %s consumed packets containing %d msg", Origin(), direction, i);
  state = resync_ || refused_   ? ST_CORRUPTED
          : parser_.InRequest() ? ST_REQ_PROCESSING
                                : ST_REQ_PROCESSED;
  startingOffset.Reset();
  reader.Consume();
  return DecoderDone;
}

void RedisConnectionState::oneCommand(std::string_view command,
                                      std::span<const std::string_view> args, int level,
                                      std::string_view direction, int i, uint32_t left,
                                      std::span<const std::string_view> whole) {
  auto ev = internal::NewPooledEvent();
  uint64_t id = 0;
  // A name with a blank in it is no command the server knows.
  const std::string_view verb =
      hasBlank(command) ? std::string_view() : DigestTo(command, args, &ev->digest, &id);
  if (verb.empty()) {
    if (observer_) observer_->OnCommand(command, args, nullptr, answered_);
    if (i > 0 && prevHadEvent_ && log::Enabled(log::DEBUG)) {
      std::string shown = RedactedCommandText(command, {}).value_or(std::string(command));
      if (level > 1) {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s]", Origin(), direction, i, left, Untrusted{shown});
      } else {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s] %+v", Origin(), direction, i, left, Untrusted{shown},
                    RedactedPacket(RedisPacket::FromWords(whole)));
      }
    }
    return;
  }
  if (keepQueryText_) {
    std::optional<std::string> red;
    // The verb is the command's first word: the check MayCarryCredentials
    // makes of the text, without finding the word again.
    if (IsCredentialVerb(verb)) red = RedactedCommandText(command, args);
    if (red) {
      ev->text = std::move(*red);
    } else {
      // The command and a space before each argument, written in one pass
      // into the storage the pooled record keeps. (len, not the callback's
      // second argument: libstdc++ 12 passes the grown capacity there.)
      size_t len = command.size();
      for (auto a : args) len += a.size() + 1;
      ev->text.resize_and_overwrite(len, [&](char* p, size_t) {
        char* w = std::copy(command.begin(), command.end(), p);
        for (auto a : args) {
          *w++ = ' ';
          w = std::copy(a.begin(), a.end(), w);
        }
        return len;
      });
      trimmedText(ev->text);
    }
  } else {
    ev->textEmptyReason = kSamplingDisabled;
  }
  ev->query = id;
  if (origin) ev->origin.assign(*origin);
  ev->exposed.server = server_;
  ev->verb = verb;
  ev->timestamp = stamp_;
  ev->blocking = IsBlocking(verb, args);
  if (observer_) observer_->OnCommand(command, args, ev.get(), answered_);
  pendingEvents.push_back(std::move(ev));
  chargePending(pendingCost(*pendingEvents.back()));
}

DecoderResponse RedisConnectionState::OnResponse(pcap::PacketTime t, TcpReader* reader) {
  if (log::Enabled(log::DEBUG)) {
    std::string ofs = Format("{%d %d}", startingOffset.packetIx, startingOffset.packetOffset);
    log::Debugf("{%s} #### OnResponse state %d %s ofs=%v", Origin(), static_cast<int>(state),
                StateName(state), ofs);
  }
  if (reader == nullptr) {
    // Server bytes went by unread: where messages begin is unknown now.
    replies_.Lose();
    undecided_ = {};
    if (t != pcap::PacketTime{}) {
      sendEvents(t);
    } else {
      // Either lost replies (the commands were answered, when is not known)
      // or the connection's end (OnClear follows): the next call tells.
      lostReplyFor_ = pendingEvents.size();
    }
    return DecoderDone;
  }
  settleLostReplies();
  // Each packet of the readable run, in order: data that answers a command
  // completes what is pending; pushes complete nothing.
  const auto& ps = reader->Stream().packets;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i > 0 && ps[i].Seq != ps[i - 1].Seq + static_cast<uint32_t>(ps[i - 1].Payload.size()))
      break;
    const pcap::PacketTime at = ps[i].Timestamp == pcap::PacketTime{} ? t : ps[i].Timestamp;
    ReplyScanner::Verdict v;
    if (exposed_) tally_.BeginPacket(ps[i].Payload);
    replies_.Feed(ps[i].Seq, ps[i].Payload, &v);
    if (v.earlierDecided) {
      if (v.earlierWasReply && undecided_.active) sendFirst(undecided_.count, undecided_.at);
      undecided_ = {};
    }
    if (v.reply) sendEvents(at);
    if (v.undecided && !undecided_.active) undecided_ = {true, at, pendingEvents.size()};
  }
  return DecoderDone;
}

void RedisConnectionState::sendFirst(size_t n, pcap::PacketTime end) {
  n = std::min(n, pendingEvents.size());
  uint64_t untimed = 0;
  for (size_t k = 0; k < n; ++k) {
    auto& ev = pendingEvents[k];
    auto d = end - ev->timestamp;
    if (end == pcap::PacketTime{} || (ev->blocking && d >= kMaxDuration)) {
      // No time known, or a wait the client chose: the mark of an unknown
      // response time.
      d = kMinDuration;
      ++untimed;
    } else if (d < kMinDuration) {
      d = kMinDuration;
    }
    ev->duration = d;
    if (exposed_) tally_.Sent(*ev);
    if (observer_) observer_->OnSent(*ev, end);
    chargePending(-pendingCost(*ev));
    // Moving leaves the slot empty: the receivers own the event now.
    sendEvent(Events, std::move(ev), direct_);
  }
  pendingEvents.erase(pendingEvents.begin(),
                      pendingEvents.begin() + static_cast<std::ptrdiff_t>(n));
  undecided_.count -= std::min(undecided_.count, n);
  lostReplyFor_ -= std::min(lostReplyFor_, n);
  add(gUntimed, untimed);
}

void RedisConnectionState::settleLostReplies() {
  if (lostReplyFor_ == 0) return;
  sendFirst(lostReplyFor_, {});
  lostReplyFor_ = 0;
}

void RedisConnectionState::dropUnanswered() {
  add(gUnanswered, pendingEvents.size());
  for (auto& ev : pendingEvents) {
    if (observer_) observer_->OnUnanswered(*ev);
    chargePending(-pendingCost(*ev));
  }
  pendingEvents.clear();
  undecided_ = {};
  lostReplyFor_ = 0;
}

void RedisConnectionState::sendEvents(pcap::PacketTime end) {
  sendFirst(pendingEvents.size(), end);
}

void RedisConnectionState::sendUnanswered(size_t from) {
  add(gUntimed, pendingEvents.size() - std::min(from, pendingEvents.size()));
  for (size_t k = from; k < pendingEvents.size(); ++k) {
    pendingEvents[k]->duration = kMinDuration;
    if (observer_) observer_->OnSent(*pendingEvents[k], {});
    chargePending(-pendingCost(*pendingEvents[k]));
    sendEvent(Events, std::move(pendingEvents[k]), direct_);
  }
  pendingEvents.resize(from);
}

void RedisConnectionState::resetConnection() {
  startingOffset.Reset();
  state = origin ? ST_RESET : ST_INIT;
}

// Pending commands keep waiting: their replies are still to come. A command
// under way goes on too: a direction is one byte stream.
void RedisConnectionState::OnReset() {
  settleLostReplies();
  resetConnection();
}

void RedisConnectionState::OnClear() {
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} #### OnClear state %d %s", Origin(), static_cast<int>(state),
                StateName(state));
  }
  origin.reset();
  server_ = {};
  // The connection ended before these were answered: the server may never
  // have run them.
  dropUnanswered();
  tally_.Reset();
  replies_.Reset();
  resync_ = false;
  refused_ = false;
  trusted_ = false;
  parser_.Reset();
  reqSeqKnown_ = false;
  lossPending_ = false;
  replyOff_ = replySkip_ = replySkipNext_ = false;
  lastStamp_ = {};
  resetConnection();
}

bool IsBlocking(std::string_view verb, std::span<const std::string_view> args) {
  static constexpr std::string_view kAlways[] = {
      "blpop",    "brpop",    "brpoplpush", "blmove", "blmpop",
      "bzpopmin", "bzpopmax", "bzmpop",     "wait",   "waitaof",
  };
  if (verb.empty()) return false;
  if (verb[0] == 'x') {
    if (verb != "xread" && verb != "xreadgroup") return false;
    // Options come before STREAMS; what follows it are keys and ids.
    for (auto a : args) {
      if (internal::EqualFold(a, "streams")) return false;
      if (internal::EqualFold(a, "block")) return true;
    }
    return false;
  }
  if (verb[0] != 'b' && verb[0] != 'w') return false;
  for (auto v : kAlways) {
    if (verb == v) return true;
  }
  return false;
}

CommandLoss GetCommandLoss() {
  return {gStreamedValues.load(std::memory_order_relaxed),
          gUnanswered.load(std::memory_order_relaxed), gUntimed.load(std::memory_order_relaxed)};
}

// The memory budget hook.
namespace {
std::atomic<uint64_t> gPendingGivenUp{0};
}  // namespace

uint64_t PendingGivenUp() { return gPendingGivenUp.load(std::memory_order_relaxed); }

int64_t RedisConnectionState::pendingCost(const RedisQueryEvent& ev) {
  return static_cast<int64_t>(sizeof(RedisQueryEvent) + ev.text.capacity() +
                              ev.digest.capacity() + ev.origin.capacity());
}

void RedisConnectionState::OnGiveUp() {
  for (const auto& ev : pendingEvents) chargePending(-pendingCost(*ev));
  gPendingGivenUp.fetch_add(pendingEvents.size(), std::memory_order_relaxed);
  std::vector<EventRef<RedisQueryEvent>>().swap(pendingEvents);
  undecided_ = {};
  lostReplyFor_ = 0;
  tally_.Lose();  // it points at the records just freed
}

sniffer::TcpConnectionHandlerFactory NewRedisConnectionStateFactory(QueryEventChan* events,
                                                                    bool keepQueryText,
                                                                    bool exposed) {
  auto servers = exposed ? std::make_shared<ServerNames>() : nullptr;
  return [events, keepQueryText, servers]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    auto s = std::make_unique<RedisConnectionState>(events, keepQueryText, servers);
    s->OnClear();
    return s;
  };
}

}  // namespace twa::redis
