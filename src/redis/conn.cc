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
// Parse storage kept between messages, per connection.
constexpr size_t kKeptTextBytes = 1024;
constexpr size_t kKeptElements = 64;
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

// The first words of a command (up to 3) and how many there are (4 = more).
int commandWords(const RedisPacket& m, std::string_view w[3]) {
  int n = 0;
  if (m.msg == MSG_ARRAY) {
    for (const auto& e : m.array) {
      if (n == 4) break;
      if (n < 3) w[n] = e.msg == MSG_STRING ? std::string_view(e.text) : std::string_view();
      ++n;
    }
    return n;
  }
  if (m.msg != MSG_STRING) return 0;
  std::string_view t = m.text;
  while (n < 4) {
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    t.remove_prefix(b);
    size_t e = std::min(t.find_first_of(" \t"), t.size());
    if (n < 3) w[n] = t.substr(0, e);
    ++n;
    t.remove_prefix(e);
  }
  return n;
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

RedisConnectionState::RedisConnectionState(QueryEventChan* events, bool keepQueryText)
    : Events(events), keepQueryText_(keepQueryText) {}

void RedisConnectionState::OnConninfo(const sniffer::MetricAgentData&) {}

DecoderResponse RedisConnectionState::OnRequest(pcap::PacketTime t, TcpReader* reader) {
  if (!origin && reader != nullptr) {
    origin = std::make_shared<const std::string>(reader->GetOrigin());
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
    // Request bytes were given up unread: a command they cut is lost, and
    // what follows may begin inside one. Pending commands still wait for
    // their replies.
    startingOffset.Reset();
    resync_ = true;
    if (observer_) observer_->OnLoss();
    return DecoderDone;
  }
  if (state == ST_REQ_PROCESSING) {
    reader->Load(startingOffset);
  } else {
    state = ST_REQ_PROCESSING;
  }
  onRequestTs = t;
  return processLoop(*reader, "Request");
}

pcap::PacketTime RedisConnectionState::stampOf(const TcpReader& reader, sniffer::Offset start) {
  const auto& ps = reader.Stream().packets;
  const uint32_t last =
      std::min<uint32_t>(reader.Pos().packetIx, static_cast<uint32_t>(ps.size()) - 1);
  pcap::PacketTime t{};
  for (uint32_t i = start.packetIx; i <= last; ++i) t = std::max(t, ps[i].Timestamp);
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

bool RedisConnectionState::takesReply(const RedisPacket* m) {
  std::string_view w[3];
  const int n = m ? commandWords(*m, w) : 0;
  return takesReply(w, n);
}

bool RedisConnectionState::readFlatCommand(TcpReader& reader) {
  const sniffer::Offset pos = reader.Pos();
  const auto& pk = reader.Stream().packets;
  if (pos.packetIx >= pk.size()) return false;
  const auto& payload = pk[pos.packetIx].Payload;
  const uint8_t* end =
      FlatCommand(payload.data() + pos.packetOffset, payload.data() + payload.size(), &flatWords_);
  if (end == nullptr) return false;
  reader.Load({pos.packetIx, static_cast<uint32_t>(end - payload.data())});
  return true;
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
  msg_.ShrinkStorage(kKeptTextBytes, kKeptElements);
  return res;
}

DecoderResponse RedisConnectionState::parseMessages(TcpReader& reader, std::string_view direction) {
  prevHadEvent_ = false;
  int i = 0;
  const bool debug = log::Enabled(log::DEBUG);
  while (hasReadable(reader)) {
    if (resync_) {
      Resync r = resyncTo(reader);
      if (r == Resync::kNeedMore) {
        reader.TrimAndSave(&startingOffset);
        return DecoderNeedMore;
      }
      if (r == Resync::kGone) break;
    }
    // The second counter of the debug lines is the readable bytes left.
    uint32_t left = debug ? reader.RemainingBytes() : 0;
    const sniffer::Offset start = reader.Pos();
    // Nearly every command is an array of bulk strings within one packet:
    // it is handled from views of the packet's bytes. Debug logging shows
    // the parsed message, which only the general reader makes.
    const bool flat = !debug && readFlatCommand(reader);
    RedisMsgType kind = flat ? MSG_ARRAY : getMsg(reader, 0, &msg_);
    bool hadEvent = false;
    bool corrupt = false;
    switch (kind) {
      case MSG_EOF:
        log::Debugf("{%s} %s[%d/%d] EOF PACKET", Origin(), direction, i, left);
        reader.TrimAndSave(&startingOffset);
        return DecoderNeedMore;
      case MSG_EMPTY_LINE:
        takesReply(nullptr);
        break;
      case MSG_STRING:
      case MSG_ARRAY: {
        stamp_ = stampOf(reader, start);
        bool answered;
        if (flat) {
          // The words in place: copied, each was read back whole before
          // the two halves just stored had landed.
          answered = takesReply(flatWords_.data(),
                                static_cast<int>(std::min<size_t>(flatWords_.size(), 4)));
        } else {
          answered = takesReply(&msg_);
        }
        answered_ = answered;
        size_t before = pendingEvents.size();
        if (flat) {
          // What handleMessage does with such an array: its first string is
          // the command, the others its arguments.
          oneCommand(flatWords_[0], std::span<const std::string_view>(flatWords_).subspan(1), 2,
                     direction, i, left, msg_);
        } else {
          corrupt = !handleMessage(msg_, 1, direction, i, left, {}, msg_);
        }
        hadEvent = pendingEvents.size() > before;
        if (!answered) sendUnanswered(before);
        if (pendingEvents.size() > kMaxPending) sendFirst(pendingEvents.size() - kMaxPending, {});
        break;
      }
      default:
        log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", Origin(), direction, i, left,
                    static_cast<int>(kind));
        corrupt = true;
    }
    if (corrupt) {
      // Not a command stream here: go on where a command certainly begins.
      resync_ = true;
      if (observer_) observer_->OnLoss();
      reader.Load(start);
      reader.Seek(1, 1);
    }
    prevHadEvent_ = hadEvent;
    ++i;
  }
  log::Debugf("{%s} %s consumed packets containing %d msg", Origin(), direction, i);
  state = resync_ ? ST_CORRUPTED : ST_REQ_PROCESSED;
  startingOffset.Reset();
  reader.Consume();
  return DecoderDone;
}

bool RedisConnectionState::handleMessage(const RedisPacket& m, int level,
                                         std::string_view direction, int i, uint32_t left,
                                         std::span<const std::string_view> args,
                                         const RedisPacket& whole) {
  switch (m.msg) {
    case MSG_STRING:
      oneCommand(m.text, args, level, direction, i, left, whole);
      return true;
    case MSG_ARRAY: {
      if (level == 1) {
        if (log::Enabled(log::DEBUG)) {
          log::Debugf("{%s} %s[%d/%d] OK PACKET [arraylen:%d] %+v", Origin(), direction, i, left,
                      m.array.size(), RedactedPacket(m));
        }
      } else {
        log::Debugf("{%s} %s[%d/%d] [arraylen:%d]", Origin(), direction, i, left, m.array.size());
      }
      if (m.array.empty()) return true;
      // Integer arguments need text of their own; fill that first so the
      // views below stay valid.
      size_t nums = 0;
      for (size_t k = 1; k < m.array.size(); ++k) nums += m.array[k].msg == MSG_INTEGER;
      if (numArgs_.size() < nums) numArgs_.resize(nums);
      argv_.clear();
      size_t ni = 0;
      for (size_t k = 1; k < m.array.size(); ++k) {
        const RedisPacket& e = m.array[k];
        if (e.msg == MSG_STRING) {
          argv_.push_back(e.text);
        } else if (e.msg == MSG_INTEGER) {
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, e.integer);
          numArgs_[ni].assign(buf, res.ptr);
          argv_.push_back(numArgs_[ni++]);
        } else {
          argv_.push_back("?");
        }
      }
      // argv_ is rebuilt by a nested array, which replaces these arguments.
      return handleMessage(m.array[0], level + 1, direction, i, left, argv_, whole);
    }
    default:
      log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", Origin(), direction, i, left,
                  static_cast<int>(m.msg));
      return false;
  }
}

void RedisConnectionState::oneCommand(std::string_view command,
                                      std::span<const std::string_view> args, int level,
                                      std::string_view direction, int i, uint32_t left,
                                      const RedisPacket& whole) {
  auto ev = internal::NewPooledEvent();
  uint64_t id = 0;
  const std::string_view verb = DigestTo(command, args, &ev->digest, &id);
  if (verb.empty()) {
    if (observer_) observer_->OnCommand(command, args, nullptr, answered_);
    if (i > 0 && prevHadEvent_ && log::Enabled(log::DEBUG)) {
      std::string shown = RedactedCommandText(command, {}).value_or(std::string(command));
      if (level > 1) {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s]", Origin(), direction, i, left, shown);
      } else {
        log::Debugf("{%s} %s[%d/%d] [UNKVERB:%s] %+v", Origin(), direction, i, left, shown,
                    RedactedPacket(whole));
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
  ev->verb = verb;
  ev->timestamp = stamp_;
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
    sendEvents(t);
    return DecoderDone;
  }
  // Each packet of the readable run, in order: data that answers a command
  // completes what is pending; pushes complete nothing.
  const auto& ps = reader->Stream().packets;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i > 0 && ps[i].Seq != ps[i - 1].Seq + static_cast<uint32_t>(ps[i - 1].Payload.size()))
      break;
    const pcap::PacketTime at = ps[i].Timestamp == pcap::PacketTime{} ? t : ps[i].Timestamp;
    ReplyScanner::Verdict v;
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
  for (size_t k = 0; k < n; ++k) {
    auto& ev = pendingEvents[k];
    auto d = end - ev->timestamp;
    if (end == pcap::PacketTime{} || d < kMinDuration || d >= kMaxDuration) d = kMinDuration;
    ev->duration = d;
    if (observer_) observer_->OnSent(*ev, end);
    chargePending(-pendingCost(*ev));
    // Moving leaves the slot empty: the receivers own the event now.
    sendEvent(Events, std::move(ev), direct_);
  }
  pendingEvents.erase(pendingEvents.begin(),
                      pendingEvents.begin() + static_cast<std::ptrdiff_t>(n));
  undecided_.count -= std::min(undecided_.count, n);
}

void RedisConnectionState::sendEvents(pcap::PacketTime end) {
  sendFirst(pendingEvents.size(), end);
}

void RedisConnectionState::sendUnanswered(size_t from) {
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

// Pending commands keep waiting: their replies are still to come.
void RedisConnectionState::OnReset() { resetConnection(); }

void RedisConnectionState::OnClear() {
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} #### OnClear state %d %s", Origin(), static_cast<int>(state),
                StateName(state));
  }
  origin.reset();
  sendEvents(pcap::PacketTime{});
  undecided_ = {};
  replies_.Reset();
  resync_ = false;
  replyOff_ = replySkip_ = replySkipNext_ = false;
  lastStamp_ = {};
  resetConnection();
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
}

sniffer::TcpConnectionHandlerFactory NewRedisConnectionStateFactory(QueryEventChan* events,
                                                                    bool keepQueryText) {
  return [events, keepQueryText]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    auto s = std::make_unique<RedisConnectionState>(events, keepQueryText);
    s->OnClear();
    return s;
  };
}

}  // namespace twa::redis
