// libFuzzer target: the connection's decoder on arbitrary client bytes, fed
// whole, cut in two at every byte (short inputs), one byte per segment and in
// segments the input chooses, at INFO and at DEBUG level: every way gives the
// same events (verb, digest, text) and the same loss counts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "redis/conn.h"
#include "sniffer/reader.h"

namespace {

using namespace twa;

void Check(bool ok) {
  if (!ok) std::abort();
}

class Discard : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

const pcap::PacketTime kT0{std::chrono::seconds(1700000000)};

// Feeds the segments as reassembly does (one call per new segment, a fresh
// reader over what is buffered; data the decoder took is dropped), then a
// reply; returns every event and the loss counts as text.
std::vector<std::string> Run(const std::vector<std::string>& segs, bool debug) {
  static Discard sink;
  log::SetSink(&sink);
  log::SetLevel(debug ? log::DEBUG : log::INFO);
  redis::QueryEventChan q(size_t{1} << 20);
  redis::RedisConnectionState st(&q, true);
  st.SendDirect();
  st.OnClear();
  const redis::CommandLoss before = redis::GetCommandLoss();
  sniffer::tcpStream s;
  uint32_t seq = 1000;
  for (const auto& seg : segs) {
    pcap::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = 0x0100007f;
    p.Source = 40000;
    p.Dest = 6379;
    p.Seq = seq;
    p.AckSeq = 1;
    p.Saved = true;
    p.IsRequest = true;
    p.Timestamp = kT0;
    p.Payload = {reinterpret_cast<const uint8_t*>(seg.data()), seg.size()};
    seq += static_cast<uint32_t>(seg.size());
    s.packets.push_back(p);
    sniffer::TcpReader r(s);
    if (st.OnRequest(kT0, &r) == sniffer::DecoderDone) {
      // What stays is behind the position: drop the readable run.
      s.packets.clear();
    }
  }
  st.OnResponse(kT0 + std::chrono::milliseconds(1), nullptr);
  std::vector<std::string> out;
  std::optional<redis::QueryEventPtr> ev;
  while (q.TryRecv(&ev) == redis::QueryEventChan::TryResult::kItem) {
    const redis::QueryEvent& e = **ev;
    out.push_back(std::string(e.Verb()) + "|" + std::string(e.Digest()) + "|" +
                  std::string(e.Text()));
  }
  st.OnClear();
  const redis::CommandLoss after = redis::GetCommandLoss();
  out.push_back("streamed " + std::to_string(after.valuesStreamed - before.valuesStreamed) +
                " untimed " + std::to_string(after.untimed - before.untimed));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const int cuts = fdp.ConsumeIntegralInRange<int>(0, 8);
  std::vector<size_t> sizes;
  for (int i = 0; i < cuts; ++i) sizes.push_back(fdp.ConsumeIntegralInRange<size_t>(1, 200));
  const std::string stream = fdp.ConsumeRemainingBytesAsString();
  if (stream.empty()) return 0;

  const std::vector<std::string> want = Run({stream}, false);
  Check(Run({stream}, true) == want);
  if (stream.size() <= 256) {
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      Check(Run({stream.substr(0, cut), stream.substr(cut)}, cut % 2 == 0) == want);
    }
  }
  std::vector<std::string> bytes;
  for (char c : stream.substr(0, 4096)) bytes.emplace_back(1, c);
  if (stream.size() <= 4096) {
    Check(Run(bytes, false) == want);
    Check(Run(bytes, true) == want);
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t n : sizes) {
    if (pos >= stream.size()) break;
    n = std::min(n, stream.size() - pos);
    parts.push_back(stream.substr(pos, n));
    pos += n;
  }
  if (pos < stream.size()) parts.push_back(stream.substr(pos));
  Check(Run(parts, true) == want);
  return 0;
}
