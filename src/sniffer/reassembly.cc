// Stream reassembly: sorting each direction's data packets into its stream,
// finding message boundaries by AckSeq, and calling the decoder when a
// request or response starts, when a stream hits its length limit and when
// buffered data must be flushed. No logging and no threads here (worker.cc
// has the connection's worker and close), so this file also builds into the
// fuzz target.
#include <algorithm>
#include <atomic>

#include "base/fault.h"
#include "sniffer/internal/connection.h"

namespace twa::sniffer {

namespace {

std::atomic<int> gStreamLengthLimit{100};

const pcap::PacketTime kNoTime{};

// Packets kept past the call that announced them must own their payload.
void saveAll(tcpStream& s) {
  for (auto& p : s.packets) {
    if (!p.Saved) p = p.Clone();
  }
}

}  // namespace

void SetStreamLengthLimit(int n) { gStreamLengthLimit.store(n, std::memory_order_relaxed); }
int StreamLengthLimit() { return gStreamLengthLimit.load(std::memory_order_relaxed); }

tcpConnection::PushResult tcpConnection::pushPacket(pcap::TcpPacket& p) {
  const bool isReq = p.IsRequest;
  tcpStream& own = isReq ? request : response;
  tcpStream& other = isReq ? response : request;
  size_t b = own.packets.size();
  size_t e = 0;

  const bool newMessage =
      !other.packets.empty() || p.AckSeq != own.lastAck || (isReq && processingResponse);
  if (newMessage) {
    const bool ownHad = b > 0;
    const bool wasResponse = processingResponse;
    if (!other.packets.empty() || ownHad) {
      if (isReq || ownHad || processingResponse) {
        pushFIN(true, false);
      } else {
        // First response packet while the request is buffered: did it
        // acknowledge exactly the buffered request bytes?
        bool answered = false;
        if (own.lastAck == 0) {
          answered = true;
        } else if (p.AckSeq > own.lastAck) {
          TcpReader r(request);
          answered = r.RemainingBytes() == p.AckSeq - own.lastAck;
        }
        pushFIN(true, answered);
      }
      if (isReq) {
        handler->OnReset();
        processingResponse = false;
        nextSequenceNumber = 0;
      } else if (ownHad || wasResponse) {
        handler->OnReset();
        processingResponse = false;
      }
    } else if (isReq || processingResponse) {
      if (processingResponse != isReq && p.AckSeq != own.lastAck) pushFIN(true, false);
      handler->OnReset();
      processingResponse = false;
    }
    other.packets.clear();
    own.lastAck = p.AckSeq;
    own.lastSeq = p.Seq;
    b = own.packets.size();  // 0: flushed above
    e = 0;
  } else {
    const int limit = StreamLengthLimit();
    if (limit > 0 && b >= static_cast<size_t>(limit)) {
      sendPartialPayload(isReq, true, true);
      b = own.packets.size();
    }
    if (b > 0) {
      if (own.packets.back().Seq < p.Seq) {
        e = b;
        own.lastSeq = p.Seq;
      } else {
        auto it = std::find_if(own.packets.begin(), own.packets.end(),
                               [&](const pcap::TcpPacket& q) { return q.Seq >= p.Seq; });
        e = static_cast<size_t>(it - own.packets.begin());
        if (own.packets[e].Seq == p.Seq) return {};  // duplicate
        if (e == 0) {
          // Sorts before the whole message: a retransmission of an older
          // message or a wrapped sequence number. Start over.
          pushFIN(false, false);
          handler->OnClear();
          processingResponse = false;
          other.packets.clear();
          nextSequenceNumber = 0;
          b = 0;
        }
      }
    }
    if (b == 0) {
      if (own.lastSeq != 0 && own.lastSeq == p.Seq) return {};  // repeats the last packet
      own.lastSeq = p.Seq;
      e = 0;
    }
  }

  if (p.Flags & pcap::TCP_SYN) {
    pushFIN(false, false);
    handler->OnClear();
    processingResponse = false;
    if (isReq) nextSequenceNumber = p.Seq + 1;
    return {};
  }

  PushResult res;
  if (isReq) {
    if (e > 0) {
      own.packets.insert(own.packets.begin() + static_cast<std::ptrdiff_t>(e),
                         p.Saved ? p : p.Clone());
      res.pending = true;
    } else {
      own.packets.insert(own.packets.begin(), p);
      TcpReader r(own);
      DecoderResponse d = handler->OnRequest(p.Timestamp, &r);
      if (d == DecoderDone) {
        own.packets.clear();
      } else if (d == DecoderEncrypted) {
        own.packets.clear();
        res.encrypted = true;
      } else {
        saveAll(own);
        res.pending = !own.packets.empty();
      }
    }
    other.packets.clear();
    processingResponse = false;
    const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
    if (p.Seq < end) {
      nextSequenceNumber = std::max(nextSequenceNumber, end);
    } else {
      nextSequenceNumber = end;  // the addition wrapped
    }
    return res;
  }

  if (p.AckSeq != nextSequenceNumber) {
    // Does not answer the request seen: reset the exchange, drop the packet.
    pushFIN(true, false);
    handler->OnReset();
    processingResponse = false;
    nextSequenceNumber = 0;
    return {};
  }
  bool emptied = false;
  if (e > 0) {
    own.packets.insert(own.packets.begin() + static_cast<std::ptrdiff_t>(e),
                       p.Saved ? p : p.Clone());
  } else {
    own.packets.insert(own.packets.begin(), p);
    TcpReader r(own);
    DecoderResponse d = handler->OnResponse(p.Timestamp, &r);
    if (d == DecoderDone || d == DecoderEncrypted) {
      own.packets.clear();
      emptied = true;
      res.encrypted = d == DecoderEncrypted;
    } else {
      saveAll(own);
    }
  }
  other.packets.clear();
  processingResponse = true;
  res.pending = !emptied && !own.packets.empty();
  return res;
}

void tcpConnection::pushFIN(bool useTs, bool requestAnswered) {
  const bool reqHad = !request.packets.empty();
  if (reqHad) {
    bool ts = true;
    while (sendPartialPayload(true, true, ts) != 2) ts = false;
    request.packets.clear();
  }
  if (requestAnswered) {
    response.packets.clear();
    return;
  }
  if (!reqHad && !response.packets.empty()) {
    bool ts = useTs;
    while (sendPartialPayload(false, true, ts) != 2) ts = false;
  }
  handler->OnResponse(kNoTime, nullptr);
  response.packets.clear();
}

int tcpConnection::sendPartialPayload(bool isRequest, bool force, bool useTs) {
  tcpStream& s = isRequest ? request : response;
  bool first = true;
  for (;;) {
    if (s.packets.empty()) return 2;
    TcpReader r(s);
    const TcpReader::Stats st = r.PayloadStats();
    const uint32_t total = st.remainingPackets;
    const uint32_t readable = std::max<uint32_t>(st.readablePackets, 1);
    const pcap::PacketTime t = useTs ? s.packets[readable - 1].Timestamp : kNoTime;
    const size_t before = s.packets.size();
    if (isRequest) {
      handler->OnRequest(t, &r);
    } else {
      handler->OnResponse(t, &r);
    }
    processingResponse = !isRequest;
    if (s.packets.size() != before) return s.packets.empty() ? 2 : 1;
    // Data behind a hole may still arrive: wait unless told not to.
    if (!force && total - std::min(total, readable) <= 16) return first ? 0 : 1;
    // Give up on the readable run.
    s.packets.erase(s.packets.begin(),
                    s.packets.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(readable, before)));
    if (isRequest) {
      handler->OnRequest(t, nullptr);
    } else {
      handler->OnResponse(t, nullptr);
    }
    if (s.packets.empty()) return 2;
    force = false;
    useTs = false;
    first = false;
  }
}

}  // namespace twa::sniffer
