// libFuzzer target: reassembly and the stream reader driven by arbitrary
// packet sequences on one connection, with a decoder whose reads, saved
// positions and answers also come from the input. Checks that kept packets
// own their payload, that streams respect the length limit and that nothing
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
    for (uint8_t i = 0; i < ops; ++i) {
      switch (in_->Byte() % 10) {
        case 0: r->ReadByte(); break;
        case 1: r->Read({buf, static_cast<size_t>(in_->Byte() % 64)}); break;
        case 2: r->ReadBytesTo('\n', &out); break;
        case 3: {
          const uint8_t crlf[2] = {'\r', '\n'};
          r->ReadMultiBytesTo(crlf, &out);
          break;
        }
        case 4: r->Seek(in_->Byte() % 80, in_->Byte() % 3); break;
        case 5: r->PayloadStats(); break;
        case 6: r->Save(&saved_); break;
        case 7: r->Load(saved_); break;
        case 8: r->TrimAndSave(&saved_); break;
        case 9: r->Clear(); break;
      }
    }
    return static_cast<DecoderResponse>(in_->Byte() % 4);  // 3: an unknown answer
  }
  Input* in_;
  Offset saved_;
};

void Check(const tcpStream& s, int limit) {
  if (limit > 0 && s.packets.size() > static_cast<size_t>(limit)) std::abort();
  for (const auto& p : s.packets) {
    if (!p.Saved || p.Payload.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int limit = in.Byte() % 6;
  SetStreamLengthLimit(limit);
  tcpConnection c;
  c.handler = std::make_unique<FuzzHandler>(&in);
  uint32_t seq[2] = {1000, 5000};
  std::vector<uint8_t> buf;
  try {
    while (in.n > 0) {
      const uint8_t f = in.Byte();
      const bool req = f & 1;
      pcap::TcpPacket p;
      p.IsRequest = req;
      p.IsIPv4 = true;
      p.Flags = (f & 2) ? pcap::TCP_SYN : pcap::TCP_ACK;
      // Mostly in order, sometimes back or ahead.
      const int16_t jump = (f & 4) ? static_cast<int16_t>(in.U16()) : 0;
      p.Seq = seq[!req] + static_cast<uint32_t>(jump);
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
