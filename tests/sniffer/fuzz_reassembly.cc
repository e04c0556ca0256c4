// libFuzzer target: reassembly and the stream reader driven by arbitrary
// packet sequences on one connection: segments in order, repeated, reordered
// or overlapping, holes, acknowledgements of bytes never seen, sequence
// numbers that wrap or jump to another byte stream (the connection starts
// over), SYNs, FINs and the worker's forced deliveries after a silence. The
// decoder's reads, saved positions and answers also come from the input.
// Checks that kept packets own their payload and lie in sequence order
// without overlap, that streams respect the length limit and that nothing
// reads out of bounds (the sanitizers). A decoder fault ("validateStream")
// is a legal outcome: the capture run would end with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/fault.h"
#include "sniffer/internal/connection.h"

namespace {

using namespace twa;
using namespace twa::sniffer;

struct Input {
  const uint8_t* d;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *d++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
};

class FuzzHandler : public TcpConnectionHandler {
 public:
  explicit FuzzHandler(Input* in) : in_(in) {}
  void OnClear() override { saved_.Reset(); }
  void OnConninfo(const MetricAgentData&) override {}
  void OnReset() override { saved_.Reset(); }
  DecoderResponse OnRequest(pcap::PacketTime, TcpReader* r) override { return on(r); }
  DecoderResponse OnResponse(pcap::PacketTime, TcpReader* r) override { return on(r); }

 private:
  DecoderResponse on(TcpReader* r) {
    if (r == nullptr) {
      saved_.Reset();
      return DecoderNeedMore;
    }
    uint8_t ops = in_->Byte() % 8;
    std::string out;
    uint8_t buf[64];
    const uint8_t crlf[2] = {'\r', '\n'};
    for (uint8_t i = 0; i < ops; ++i) {
      switch (in_->Byte() % 16) {
        case 0: r->ReadByte(); break;
        case 1: r->Read({buf, static_cast<size_t>(in_->Byte() % 64)}); break;
        case 2: r->ReadBytesTo('\n', &out); break;
        case 3: r->ReadMultiBytesTo(crlf, &out); break;
        case 4: r->Seek(in_->Byte() % 80, in_->Byte() % 3); break;
        case 5: r->PayloadStats(); break;
        case 6: r->Save(&saved_); break;
        case 7: r->Load(saved_); break;
        case 8: r->TrimAndSave(&saved_); break;
        case 9: r->Clear(); break;
        case 10: r->ReadBytes(static_cast<uint8_t>('a' + in_->Byte() % 4)); break;
        case 11: r->ReadMultiBytesStripped(crlf); break;
        case 12: r->SkipPast({crlf, 1 + in_->Byte() % 2u}); break;
        case 13: r->Consume(); break;
        case 14: r->GetTimestamp(); break;
        case 15: r->ReadMultiBytesStrippedTo(crlf, &out); break;
      }
    }
    return static_cast<DecoderResponse>(in_->Byte() % 4);  // 3: an unknown answer
  }
  Input* in_;
  Offset saved_;
};

void Check(const tcpStream& s, int limit) {
  if (limit > 0 && s.packets.size() > static_cast<size_t>(limit)) std::abort();
  for (size_t i = 0; i < s.packets.size(); ++i) {
    const auto& p = s.packets[i];
    if (!p.Saved || p.Payload.empty()) std::abort();
    if (i > 0) {
      const auto& q = s.packets[i - 1];
      const uint32_t end = q.Seq + static_cast<uint32_t>(q.Payload.size());
      if (static_cast<int32_t>(p.Seq - end) < 0) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int limit = in.Byte() % 6;
  SetStreamLengthLimit(limit);
  tcpConnection c;
  c.handler = std::make_unique<FuzzHandler>(&in);
  // Starting points near the wrap of the sequence space, or anywhere.
  const uint8_t start = in.Byte();
  uint32_t seq[2] = {1000, 5000};
  if (start & 1) seq[0] = 0u - 40u;
  if (start & 2) seq[1] = 0u - 40u;
  if (start & 4) seq[0] = in.U32();
  std::vector<uint8_t> buf;
  try {
    while (in.n > 0) {
      const uint8_t f = in.Byte();
      const bool req = f & 1;
      if ((f & 0xF6) == 0xE6) {
        // A silence: the worker delivers what is held, giving up holes or all.
        c.sendPartialPayload(req, (f & 8) ? Force::kAll : Force::kHoles, true);
        continue;
      }
      pcap::TcpPacket p;
      p.IsRequest = req;
      p.IsIPv4 = true;
      p.Flags = (f & 2) ? pcap::TCP_SYN : pcap::TCP_ACK;
      // Mostly in order, sometimes back or ahead, rarely into another stream.
      uint32_t jump = 0;
      if (f & 4) {
        const uint16_t j = in.U16();
        jump = (j & 0xFF00) == 0x8000 ? (1u << 30) + j : static_cast<uint32_t>(static_cast<int16_t>(j));
      }
      p.Seq = seq[!req] + jump;
      p.AckSeq = (f & 8) ? seq[req] + in.Byte() : seq[req];
      const size_t len = in.Byte() % 40;
      buf.assign(len, static_cast<uint8_t>('a' + (f >> 4)));
      p.Payload = {buf.data(), buf.size()};
      if (len == 0 && !(f & 2)) continue;  // the sniffer never pushes these
      if (!(f & 4)) seq[!req] += static_cast<uint32_t>(len);
      p.Timestamp = pcap::PacketTime(std::chrono::nanoseconds(in.n));
      c.pushPacket(p);
      std::fill(buf.begin(), buf.end(), '#');
      Check(c.request, limit);
      Check(c.response, limit);
      if ((f & 0xF0) == 0xF0) c.pushFIN(f & 1);
    }
    c.pushFIN(false);
    c.handler->OnClear();
  } catch (const Fault&) {
  }
  SetStreamLengthLimit(100);
  return 0;
}
