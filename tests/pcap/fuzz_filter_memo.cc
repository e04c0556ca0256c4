// libFuzzer target for the filter memo: every verdict equals libpcap's own.
// The first input byte picks the filter, the second where the capture was
// cut; the rest is the frame, in a buffer of exactly its captured size. The
// memos live across inputs, so an input is often answered from what an
// earlier one left behind.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pcap/filtermemo.h"

namespace {

struct Filters {
  std::vector<bpf_program> progs;
  std::vector<std::unique_ptr<twa::pcap::FilterMemo>> memos;
  Filters() {
    const char* exprs[] = {
        "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379) or "
        "(src host 127.0.0.1 and src port 6379))",
        "tcp and ((dst host ::1 and dst port 6379) or (src host ::1 and src port 6379) or "
        "(dst host 10.0.0.1 and dst port 6379) or (src host 10.0.0.1 and src port 6379))",
        "(ip proto \\tcp and ((dst host 127.0.0.1 and dst port 6379 and tcp[1]&3=0) or "
        "(src host 127.0.0.1 and src port 6379 and tcp[3]&3=0))) or "
        "(vlan and (ip proto \\tcp and (dst port 6379 or src port 6379)))",
        "tcp[tcpflags] & tcp-syn != 0 or ether[60] = 0",
    };
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    progs.resize(std::size(exprs));
    for (size_t i = 0; i < progs.size(); ++i) {
      if (pcap_compile(dead, &progs[i], exprs[i], 1, PCAP_NETMASK_UNKNOWN) != 0) std::abort();
      memos.push_back(std::make_unique<twa::pcap::FilterMemo>(&progs[i]));
    }
    pcap_close(dead);
  }
  ~Filters() {
    memos.clear();
    for (auto& p : progs) pcap_freecode(&p);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Filters f;
  if (size < 2) return 0;
  const size_t which = data[0] % f.progs.size();
  const size_t len = size - 2;
  const size_t cap = data[1] < 0xf0 ? std::min<size_t>(data[1], len) : len;
  auto frame = std::make_unique<uint8_t[]>(cap ? cap : 1);
  if (cap) std::memcpy(frame.get(), data + 2, cap);
  pcap_pkthdr h{};
  h.caplen = static_cast<uint32_t>(cap);
  h.len = static_cast<uint32_t>(len);
  const int want = pcap_offline_filter(&f.progs[which], &h, frame.get());
  if (f.memos[which]->Run(&h, frame.get()) != want) std::abort();
  if (f.memos[which]->Run(&h, frame.get()) != want) std::abort();
  return 0;
}
