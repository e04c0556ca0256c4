// libFuzzer target for the frame decoder. The first input byte picks the link
// type, the second how the wire length relates to the captured length; the
// rest is the frame, placed in a buffer of exactly its size so that any read
// past the captured bytes is caught by AddressSanitizer.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pcap/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int kLinkTypes[] = {0, 1, 113, 276, 101};
  const int linkType = kLinkTypes[data[0] % 5];
  const uint8_t lenMode = data[1];
  data += 2;
  size -= 2;

  auto frame = std::make_unique<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(frame.get(), data, size);
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = lenMode * 997;
  h.caplen = static_cast<uint32_t>(size);
  switch (lenMode % 4) {
    case 0:
      h.len = h.caplen;
      break;
    case 1:
      h.len = 2 * h.caplen - 4;
      break;  // null/loopback quirk
    case 2:
      h.len = h.caplen - (linkType == 276 ? 20 : 16);
      break;  // cooked capture quirk
    default:
      h.len = h.caplen + lenMode;
      break;
  }

  twa::pcap::TcpPacket p;
  if (twa::pcap::NewPacketAllocless(&h, frame.get(), linkType, &p) !=
      twa::pcap::PktDecodeStatus::kOk) {
    return 0;
  }
  // The payload lies inside the captured bytes.
  const uint8_t* begin = frame.get();
  if (!p.Payload.empty() &&
      (p.Payload.data() < begin || p.Payload.data() + p.Payload.size() > begin + size)) {
    std::abort();
  }
  if (p.HeaderLen < 40 || (p.Flags & ~0x1FF) != 0) std::abort();
  volatile size_t sink = p.GetSrc().size() + p.GetDst().size();
  (void)sink;
  twa::pcap::TcpPacket c = p.Clone();
  if (c.Payload.size() != p.Payload.size() ||
      (p.Payload.size() &&
       std::memcmp(c.Payload.data(), p.Payload.data(), p.Payload.size()) != 0)) {
    std::abort();
  }
  return 0;
}
