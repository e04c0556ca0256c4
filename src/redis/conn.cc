#include "redis/conn.h"

#include <charconv>

#include "log/log.h"
#include "redis/digest.h"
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
  return !next.Payload.empty() && next.AckSeq == cur.AckSeq &&
         next.Seq == cur.Seq + static_cast<uint32_t>(cur.Payload.size());
}

std::string_view trimmedText(std::string& s) {
  std::string_view t = internal::TrimSpace(s);
  if (t.size() != s.size()) {
    size_t b = static_cast<size_t>(t.data() - s.data());
    s = s.substr(b, t.size());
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
    startingOffset.Reset();
    sendEvents(t);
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
    // The second counter of the debug lines is the readable bytes left.
    uint32_t left = debug ? reader.RemainingBytes() : 0;
    RedisMsgType kind = getMsg(reader, 0, &msg_);
    bool hadEvent = false;
    switch (kind) {
      case MSG_EOF:
        log::Debugf("{%s} %s[%d/%d] EOF PACKET", Origin(), direction, i, left);
        reader.TrimAndSave(&startingOffset);
        return DecoderNeedMore;
      case MSG_EMPTY_LINE:
        break;
      case MSG_STRING:
      case MSG_ARRAY: {
        size_t before = pendingEvents.size();
        if (!handleMessage(msg_, 1, direction, i, left, {}, msg_)) {
          state = ST_CORRUPTED;
          startingOffset.Reset();
          return DecoderDone;
        }
        hadEvent = pendingEvents.size() > before;
        break;
      }
      default:
        log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", Origin(), direction, i, left,
                    static_cast<int>(kind));
        state = ST_CORRUPTED;
        startingOffset.Reset();
        return DecoderDone;
    }
    prevHadEvent_ = hadEvent;
    ++i;
  }
  log::Debugf("{%s} %s consumed packets containing %d msg", Origin(), direction, i);
  state = ST_REQ_PROCESSED;
  startingOffset.Reset();
  reader.Clear();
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
  DigestResult d = Digest(command, args);
  if (d.verb.empty()) {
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
  auto ev = std::make_shared<RedisQueryEvent>();
  if (keepQueryText_) {
    if (auto red = RedactedCommandText(command, args)) {
      ev->text = std::move(*red);
    } else {
      std::string& t = ev->text;
      size_t len = command.size() + 1;
      for (auto a : args) len += a.size() + 1;
      t.reserve(len);
      t.append(command);
      t += ' ';
      for (size_t k = 0; k < args.size(); ++k) {
        if (k > 0) t += ' ';
        t.append(args[k]);
      }
      trimmedText(t);
    }
  } else {
    ev->textEmptyReason = kSamplingDisabled;
  }
  ev->query = QueryIdOf(d.digest);
  ev->origin = origin;
  ev->verb = d.verb;
  ev->digest = std::move(d.digest);
  ev->timestamp = onRequestTs;
  pendingEvents.push_back(std::move(ev));
}

DecoderResponse RedisConnectionState::OnResponse(pcap::PacketTime t, TcpReader*) {
  if (log::Enabled(log::DEBUG)) {
    std::string ofs = Format("{%d %d}", startingOffset.packetIx, startingOffset.packetOffset);
    log::Debugf("{%s} #### OnResponse state %d %s ofs=%v", Origin(), static_cast<int>(state),
                StateName(state), ofs);
  }
  sendEvents(t);
  return DecoderDone;
}

void RedisConnectionState::sendEvents(pcap::PacketTime end) {
  if (pendingEvents.empty()) return;
  if (end == pcap::PacketTime{}) end = pendingEvents.back()->timestamp;
  for (auto& ev : pendingEvents) {
    auto d = end - ev->timestamp;
    if (d < kMinDuration || d >= kMaxDuration) d = kMinDuration;
    ev->duration = d;
    // Moving leaves the slot empty: the receivers own the event now.
    Events->Send(QueryEventPtr(std::move(ev)));
  }
  pendingEvents.clear();
}

void RedisConnectionState::resetConnection() {
  startingOffset.Reset();
  sendEvents(pcap::PacketTime{});
  state = origin ? ST_RESET : ST_INIT;
}

void RedisConnectionState::OnReset() { resetConnection(); }

void RedisConnectionState::OnClear() {
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} #### OnClear state %d %s", Origin(), static_cast<int>(state),
                StateName(state));
  }
  origin.reset();
  resetConnection();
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
