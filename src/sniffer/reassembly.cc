// Stream reassembly: placing each direction's data by sequence number into
// its stream, and calling the decoder when a request or response starts,
// when the other side speaks, when a stream hits its length limit and when
// buffered data must be flushed. No logging and no threads here (worker.cc
// has the connection's worker and close), so this file also builds into the
// fuzz target.
//
// Each direction is one byte stream. Bytes are placed by sequence number
// (serial order, so the wrap of the sequence space is harmless); bytes
// already received are cut off, so retransmissions, repacketised or not,
// add nothing twice. Data the decoder cannot use yet (an incomplete command)
// stays buffered across the other side's data until its bytes arrive, and so
// does data behind a hole: the sender retransmits what its peer did not
// acknowledge. A hole is given up when the peer acknowledged the missing
// bytes (the capture lost them), when the stream would outgrow its limit,
// after a long silence, or when the connection ends.
#include <algorithm>
#include <atomic>
#include <vector>

#include "base/fault.h"
#include "sniffer/internal/connection.h"
#include "sniffer/internal/packet_queue.h"

namespace twa::sniffer {

namespace {

std::atomic<int> gStreamLengthLimit{100};
std::atomic<uint64_t> gHoles{0};
std::atomic<uint64_t> gHoleBytes{0};
std::atomic<uint64_t> gDiscardedBytes{0};
std::atomic<uint64_t> gGiveUpRequests{0};

const pcap::PacketTime kNoTime{};

// Sequence numbers further than this from the expected one belong to another
// byte stream (a reused port whose FIN and SYN were not captured).
constexpr int32_t kSeqWindow = 1 << 30;
// Ahead of the expected byte, a hole is capture loss only as far as a sender
// keeps data in flight (a receive window: a few MiB on common hosts, 64 MiB
// takes a tuned one). A jump farther ahead is another byte stream: counting
// it as loss would let a few forged segments report gigabytes of holes.
constexpr int32_t kMaxInFlight = 1 << 26;
// Bytes a stream may hold per packet of the length limit: what the limit
// allows for full-sized segments.
constexpr size_t kBytesPerPacket = 65536;

inline int32_t seqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline uint32_t endOf(const pcap::TcpPacket& p) {
  return p.Seq + static_cast<uint32_t>(p.Payload.size());
}

// Packets kept past the call that announced them must own their payload.
void saveAll(tcpStream& s) {
  for (auto& p : s.packets) {
    if (!p.Saved) p = p.Clone();
  }
}

// The packets received in order (before nextSeq) come first.
size_t readableCount(const tcpStream& s) {
  const size_t size = s.packets.size();
  // Without a hole every packet is readable: no need to walk them.
  if (size == 0 || seqDiff(s.packets.back().Seq, s.nextSeq) < 0) return size;
  size_t n = 0;
  while (n < size && seqDiff(s.packets[n].Seq, s.nextSeq) < 0) ++n;
  return n;
}

bool frontReadable(const tcpStream& s) {
  return !s.packets.empty() && seqDiff(s.packets.front().Seq, s.nextSeq) < 0;
}

// Moves nextSeq over the buffered packets that now continue it.
void absorb(tcpStream& s) {
  for (size_t i = readableCount(s); i < s.packets.size() && s.packets[i].Seq == s.nextSeq; ++i) {
    s.nextSeq = endOf(s.packets[i]);
  }
}

void dropReadable(tcpStream& s) {
  const size_t n = readableCount(s);
  s.packets.erase(s.packets.begin(), s.packets.begin() + static_cast<std::ptrdiff_t>(n));
}

enum class Place { kDuplicate, kFar, kStored };

// Places the bytes of p that the stream does not have yet. deliver: they
// start the readable front, which the decoder has not seen.
Place place(tcpStream& s, const pcap::TcpPacket& p, bool* deliver) {
  *deliver = false;
  if (!s.seqKnown) {
    s.seqKnown = true;
    s.nextSeq = p.Seq;
  }
  if (s.packets.empty() && p.Seq == s.nextSeq && !p.Payload.empty()) {
    // The common case: the next bytes, nothing buffered.
    s.packets.push_back(p);
    s.nextSeq = endOf(p);
    *deliver = true;
    return Place::kStored;
  }
  const uint32_t end = endOf(p);
  if (seqDiff(p.Seq, s.nextSeq) > kMaxInFlight || seqDiff(end, s.nextSeq) < -kSeqWindow) {
    return Place::kFar;
  }
  if (seqDiff(end, s.nextSeq) <= 0) return Place::kDuplicate;
  const bool hadFront = frontReadable(s);
  uint32_t pos = seqDiff(p.Seq, s.nextSeq) < 0 ? s.nextSeq : p.Seq;
  // Buffered packets from i on lie behind the hole; fill only what none of
  // them covers.
  size_t i = readableCount(s);
  while (i < s.packets.size() && seqDiff(endOf(s.packets[i]), pos) <= 0) ++i;
  bool stored = false;
  while (seqDiff(end, pos) > 0) {
    if (i < s.packets.size() && seqDiff(s.packets[i].Seq, pos) <= 0) {
      if (seqDiff(endOf(s.packets[i]), pos) > 0) pos = endOf(s.packets[i]);
      ++i;
      continue;
    }
    uint32_t stop = end;
    if (i < s.packets.size() && seqDiff(s.packets[i].Seq, end) < 0) stop = s.packets[i].Seq;
    pcap::TcpPacket piece = p;
    piece.Payload = p.Payload.subspan(pos - p.Seq, stop - pos);
    piece.Seq = pos;
    s.packets.insert(s.packets.begin() + static_cast<std::ptrdiff_t>(i), piece);
    ++i;
    stored = true;
    pos = stop;
  }
  if (!stored) return Place::kDuplicate;
  absorb(s);
  *deliver = !hadFront && frontReadable(s);
  return Place::kStored;
}

size_t bytesOf(const tcpStream& s) {
  size_t n = 0;
  for (const auto& p : s.packets) n += p.Payload.size();
  return n;
}

// Merges every run of contiguous packets (the readable front, and each run
// behind a hole) into one packet. A saved position in packet 0 stays valid.
bool coalesceRuns(tcpStream& s) {
  bool merged = false;
  for (size_t i = 0; i < s.packets.size(); ++i) {
    size_t j = i + 1;
    while (j < s.packets.size() && s.packets[j].Seq == endOf(s.packets[j - 1])) ++j;
    if (j - i < 2) continue;
    std::vector<uint8_t> buf;
    pcap::PacketTime latest = s.packets[i].Timestamp;
    for (size_t k = i; k < j; ++k) {
      buf.insert(buf.end(), s.packets[k].Payload.begin(), s.packets[k].Payload.end());
      latest = std::max(latest, s.packets[k].Timestamp);
    }
    pcap::TcpPacket run = s.packets[i];
    run.Saved = false;
    run.Payload = {buf.data(), buf.size()};
    run.Timestamp = latest;
    s.packets[i] = run.Clone();
    s.packets.erase(s.packets.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    s.packets.begin() + static_cast<std::ptrdiff_t>(j));
    merged = true;
  }
  return merged;
}

}  // namespace

uint64_t GiveUpRequests() { return gGiveUpRequests.load(std::memory_order_acquire); }
void CountGiveUpRequest() { gGiveUpRequests.fetch_add(1, std::memory_order_acq_rel); }

void SetStreamLengthLimit(int n) { gStreamLengthLimit.store(n, std::memory_order_relaxed); }
int StreamLengthLimit() { return gStreamLengthLimit.load(std::memory_order_relaxed); }

StreamLoss GetStreamLoss() {
  return {gHoles.load(std::memory_order_relaxed), gHoleBytes.load(std::memory_order_relaxed),
          gDiscardedBytes.load(std::memory_order_relaxed)};
}

DecoderResponse tcpConnection::call(bool isRequest, pcap::PacketTime t, TcpReader* r) {
  return isRequest ? handler->OnRequest(t, r) : handler->OnResponse(t, r);
}

tcpConnection::PushResult tcpConnection::pushPacket(pcap::TcpPacket& p) {
  const bool isReq = p.IsRequest;
  tcpStream& own = isReq ? request : response;
  tcpStream& other = isReq ? response : request;
  bool encrypted = false;
  auto held = [this]() -> uint8_t {
    return !request.packets.empty() || !response.packets.empty() ? PushResult::kPending : 0;
  };

  if (p.Flags & pcap::TCP_FIN) {
    // The data it carries, then the FIN's own sequence number: once the
    // stream reaches it, the peer's acknowledgement of it is no hole.
    PushResult r{};
    if (!p.Payload.empty()) {
      pcap::TcpPacket data = p;
      data.Flags &= static_cast<uint16_t>(~pcap::TCP_FIN);
      r = pushPacket(data);
    }
    tcpStream& s = p.IsRequest ? request : response;
    const uint32_t finSeq = p.Seq + static_cast<uint32_t>(p.Payload.size());
    if (s.seqKnown && s.nextSeq == finSeq) s.nextSeq = finSeq + 1;
    return r;
  }
  if (p.Flags & pcap::TCP_SYN) {
    // A new connection (or its handshake answer): start over. The SYN
    // itself is not stored; its sequence number is where data begins.
    pushFIN(false);
    handler->OnClear();
    processingResponse = false;
    own.seqKnown = true;
    own.nextSeq = p.Seq + 1;
    if (isReq) {
      other.seqKnown = false;
      nextSequenceNumber = p.Seq + 1;
    }
    return {};
  }

  // Bytes of the other direction that its peer acknowledged but the
  // capture never had will not come any more (nearly every acknowledgement
  // passes none).
  if (p.Flags & pcap::TCP_ACK) {
    const int32_t ahead = seqDiff(p.AckSeq, other.nextSeq);
    if (other.seqKnown && ahead > 0 && ahead <= kMaxInFlight) giveUpAcked(!isReq, p.AckSeq);
  }

  const bool ownHeld = frontReadable(own);
  bool deliver = false;
  Place where = place(own, p, &deliver);
  if (where == Place::kFar) {
    pushFIN(false);
    handler->OnClear();
    processingResponse = false;
    own.seqKnown = false;
    other.seqKnown = false;
    nextSequenceNumber = 0;
    where = place(own, p, &deliver);
  }
  if (where == Place::kDuplicate) {
    return {held()};
  }

  auto answer = [&](DecoderResponse d) {
    if (d == DecoderDone) {
      dropReadable(own);
    } else if (d == DecoderEncrypted) {
      own.packets.clear();
      encrypted = true;
    }
  };
  if (isReq) {
    // The response phase is over; whatever it still holds goes now.
    if (!response.packets.empty()) sendPartialPayload(false, Force::kAll, true);
    // A new exchange, unless a command cut by the response continues.
    if (processingResponse && !ownHeld) handler->OnReset();
    processingResponse = false;
    if (deliver) {
      TcpReader r(own);
      answer(handler->OnRequest(p.Timestamp, &r));
    }
    const uint32_t end = endOf(p);
    if (nextSequenceNumber == 0 || seqDiff(end, nextSequenceNumber) > 0) nextSequenceNumber = end;
  } else {
    // Every command complete before this packet is handed over first; an
    // incomplete one stays buffered for a later response.
    if (frontReadable(request)) sendPartialPayload(true, Force::kWait, true);
    if (deliver) {
      TcpReader r(own);
      answer(handler->OnResponse(p.Timestamp, &r));
    }
    processingResponse = true;
  }
  // One packet is always within the limit.
  if (!encrypted && own.packets.size() > 1) makeRoom(isReq);
  saveAll(own);
  return {static_cast<uint8_t>(held() | (encrypted ? PushResult::kEncrypted : 0) |
                               (deliver ? 0 : PushResult::kAppended))};
}

void tcpConnection::giveUpAcked(bool isRequest, uint32_t ack) {
  tcpStream& s = isRequest ? request : response;
  // What is readable before the hole is the decoder's first.
  if (frontReadable(s)) sendPartialPayload(isRequest, Force::kWait, true);
  while (seqDiff(ack, s.nextSeq) > 0) {
    const size_t readable = readableCount(s);
    for (size_t i = 0; i < readable; ++i) gDiscardedBytes += s.packets[i].Payload.size();
    dropReadable(s);
    call(isRequest, kNoTime, nullptr);
    uint32_t to = ack;
    if (!s.packets.empty() && seqDiff(s.packets.front().Seq, ack) < 0) to = s.packets.front().Seq;
    ++gHoles;
    gHoleBytes += to - s.nextSeq;
    s.nextSeq = to;
    absorb(s);
    if (frontReadable(s)) sendPartialPayload(isRequest, Force::kWait, true);
  }
}

void tcpConnection::giveUpFront(bool isRequest, pcap::PacketTime t) {
  tcpStream& s = isRequest ? request : response;
  const size_t readable = readableCount(s);
  for (size_t i = 0; i < readable; ++i) gDiscardedBytes += s.packets[i].Payload.size();
  dropReadable(s);
  call(isRequest, t, nullptr);
  if (s.packets.empty()) return;
  ++gHoles;
  gHoleBytes += s.packets.front().Seq - s.nextSeq;
  s.nextSeq = s.packets.front().Seq;
  absorb(s);
}

void tcpConnection::makeRoom(bool isRequest) {
  const int limit = StreamLengthLimit();
  if (limit <= 0) return;
  tcpStream& s = isRequest ? request : response;
  const size_t max = static_cast<size_t>(limit);
  const size_t maxBytes = max * kBytesPerPacket;
  if (s.packets.size() <= max) return;
  sendPartialPayload(isRequest, Force::kWait, true);
  // Small segments (a small MTU, a message cut by a hole) fill the packet
  // limit long before the bytes it stands for: merge contiguous ones.
  if (s.packets.size() > max) coalesceRuns(s);
  while (s.packets.size() > max || bytesOf(s) > maxBytes) {
    const size_t before = s.packets.size();
    const size_t beforeBytes = bytesOf(s);
    sendPartialPayload(isRequest, Force::kHoles, true);
    if (s.packets.size() >= before && bytesOf(s) >= beforeBytes) {
      giveUpFront(isRequest, s.packets.front().Timestamp);  // one message larger than that
    }
  }
}

void tcpConnection::pushFIN(bool useTs) {
  if (!request.packets.empty()) sendPartialPayload(true, Force::kAll, true);
  if (!response.packets.empty()) sendPartialPayload(false, Force::kAll, useTs);
  handler->OnResponse(kNoTime, nullptr);
  request.packets.clear();
  response.packets.clear();
}

int tcpConnection::sendPartialPayload(bool isRequest, Force force, bool useTs) {
  tcpStream& s = isRequest ? request : response;
  bool progress = false;
  for (;;) {
    if (s.packets.empty()) return 2;
    const size_t total = s.packets.size();
    const size_t readable = readableCount(s);
    pcap::PacketTime t = kNoTime;
    if (readable > 0) {
      if (useTs) t = s.packets[readable - 1].Timestamp;
      TcpReader r(s);
      call(isRequest, t, &r);
      processingResponse = !isRequest;
      if (s.packets.size() != total) return s.packets.empty() ? 2 : 1;
    } else if (useTs) {
      t = s.packets.front().Timestamp;
    }
    // Waiting: the rest of an incomplete message, or what fills a hole, may
    // still come. Only the end of the stream gives up a message that lacks
    // nothing but its end.
    if (force == Force::kWait || (force == Force::kHoles && total == readable)) {
      return progress ? 1 : 0;
    }
    giveUpFront(isRequest, t);
    progress = true;
    if (force == Force::kHoles) force = Force::kWait;
    useTs = false;
  }
}

int tcpConnection::deliverHeld(Force force) {
  bool progress = false;
  if (!request.packets.empty()) progress |= sendPartialPayload(true, force, true) != 0;
  if (!response.packets.empty()) progress |= sendPartialPayload(false, force, true) != 0;
  if (request.packets.empty() && response.packets.empty()) return 2;
  return progress ? 1 : 0;
}

void tcpConnection::RequestGiveUp() {
  giveUpOwed.store(true, std::memory_order_release);
  if (PacketQueue* q = queue.load(std::memory_order_acquire)) q->Poke();
  // Nothing that could end the sniffer or a connection here (the budget's
  // lock is held): the capture thread finds the synchronous ones itself.
  CountGiveUpRequest();
}

void tcpConnection::meterStreams() {
  // What each kept packet costs: its record and its payload.
  const int64_t decoder = handler ? handler->TakeCharge() : 0;
  if (decoder != 0) account.owner.Add(decoder);
  if (streamsMetered == 0 && request.packets.empty() && response.packets.empty()) return;
  auto cost = [](const tcpStream& st) {
    return static_cast<int64_t>(bytesOf(st) + st.packets.size() * sizeof(pcap::TcpPacket));
  };
  // The decoder charges the same meter: only the streams' change goes here.
  const int64_t now = cost(request) + cost(response);
  if (now != streamsMetered) {
    account.owner.Add(now - streamsMetered);
    streamsMetered = now;
  }
}

int64_t tcpConnection::giveUp() {
  const int64_t before = account.owner.Held();
  // The decoder's kept commands first: telling it of the lost bytes below
  // would complete them as if answered.
  handler->OnGiveUp();
  for (const bool isReq : {true, false}) {
    tcpStream& s = isReq ? request : response;
    if (s.packets.empty()) continue;
    uint32_t end = s.nextSeq;
    for (const auto& p : s.packets) {
      if (seqDiff(endOf(p), end) > 0) end = endOf(p);
    }
    gDiscardedBytes += bytesOf(s);
    s.packets.clear();
    s.nextSeq = end;
    call(isReq, kNoTime, nullptr);
  }
  processingResponse = false;
  meterStreams();
  const int64_t given = before - account.owner.Held();
  account.GaveUp(given);
  return given;
}

bool tcpConnection::holdsHole() const {
  return readableCount(request) < request.packets.size() ||
         readableCount(response) < response.packets.size();
}

}  // namespace twa::sniffer
