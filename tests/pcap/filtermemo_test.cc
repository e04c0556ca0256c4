// The filter memo gives libpcap's own verdict for every packet, including
// packets that differ from an earlier one only in a byte the filter reads or
// in how much of them was captured.
#include "pcap/filtermemo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace twa::pcap {
namespace {

struct Compiled {
  bpf_program prog{};
  explicit Compiled(const std::string& expr, int linkType = DLT_EN10MB) {
    pcap_t* dead = pcap_open_dead(linkType, 262144);
    EXPECT_EQ(pcap_compile(dead, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
        << expr << ": " << pcap_geterr(dead);
    pcap_close(dead);
  }
  ~Compiled() { pcap_freecode(&prog); }
};

// An Ethernet IPv4 TCP frame whose header fields come from small sets, so
// that the filters' inputs repeat, and whose other bytes are random.
std::vector<uint8_t> Frame(std::mt19937& rng) {
  auto pick = [&rng](std::initializer_list<uint32_t> v) { return *(v.begin() + rng() % v.size()); };
  const bool tagged = rng() % 5 == 0;  // one 802.1Q tag before the IP header
  const size_t ip = tagged ? 18 : 14;
  std::vector<uint8_t> f(ip + 60 + 20 + 8);
  for (auto& b : f) b = static_cast<uint8_t>(rng());
  auto put16 = [&f](size_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xffff);
  };
  if (tagged) put16(12, 0x8100);
  put16(ip - 2, pick({0x0800, 0x0800, 0x0800, 0x86dd}));
  const uint32_t ihl = pick({5, 5, 5, 6, 15, 0});
  f[ip] = static_cast<uint8_t>(0x40 | ihl);
  put16(ip + 6, pick({0, 0, 0x4000, 0x2000, 0x0001}));  // flags and fragment offset
  f[ip + 9] = static_cast<uint8_t>(pick({6, 6, 6, 17}));
  put32(ip + 12, pick({0x7f000001, 0x7f000001, 0x0a000001}));
  put32(ip + 16, pick({0x7f000001, 0x7f000001, 0x0a000001}));
  const size_t tcp = ip + 4 * ihl;
  put16(tcp, pick({43523, 43523, 6379, 50000}));
  put16(tcp + 2, pick({43523, 43523, 6379, 50000}));
  f[tcp + 13] = static_cast<uint8_t>(pick({0x10, 0x18, 0x02, 0x12, 0x11}));
  return f;
}

TEST(FilterMemo, GivesLibpcapsVerdictForEveryPacket) {
  const char* filters[] = {
      // the capture's own filter, IPv4 only and with IPv6
      "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 43523) or "
      "(src host 127.0.0.1 and src port 43523))",
      "(ip proto \\tcp or ip6 proto \\tcp) and ((dst host 127.0.0.1 and dst port 43523) or "
      "(src host 127.0.0.1 and src port 43523) or (dst host ::1 and dst port 43523))",
      "vlan and tcp port 43523",
      "tcp[tcpflags] & tcp-syn != 0",  // a byte found through the header length
      "tcp port 43523 and len > 100",  // reads the wire length: nothing remembered
      "ip6 protochain 6",              // jumps back
      "ether[77] = 0",                 // past the end of short captures
  };
  std::mt19937 rng(7);
  for (const char* expr : filters) {
    SCOPED_TRACE(expr);
    Compiled c(expr);
    FilterMemo memo(&c.prog);
    size_t passed = 0;
    for (int i = 0; i < 20000; ++i) {
      std::vector<uint8_t> f = Frame(rng);
      pcap_pkthdr h{};
      h.len = static_cast<uint32_t>(f.size());
      // Mostly whole, sometimes cut anywhere, header included.
      h.caplen = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % (f.size() + 1)) : h.len;
      if (h.caplen < h.len) {
        // The same bytes whole, zero where the cut one ends: a load past the
        // cut must not be taken for a load of a zero.
        std::vector<uint8_t> z(f.begin(), f.begin() + h.caplen);
        z.resize(f.size());
        pcap_pkthdr zh{};
        zh.caplen = zh.len = h.len;
        ASSERT_EQ(memo.Run(&zh, z.data()), pcap_offline_filter(&c.prog, &zh, z.data()))
            << "packet " << i << " zero-filled";
      }
      const int want = pcap_offline_filter(&c.prog, &h, f.data());
      ASSERT_EQ(memo.Run(&h, f.data()), want) << "packet " << i << " caplen " << h.caplen;
      ASSERT_EQ(memo.Run(&h, f.data()), want) << "packet " << i << " again";
      passed += want != 0;
    }
    // The table must have exercised both verdicts.
    EXPECT_GT(passed, 0u);
    EXPECT_LT(passed, 20000u);
  }
}

TEST(FilterMemo, RemembersOnlyWhatItCanBound) {
  const struct {
    const char* expr;
    bool remembers;
  } cases[] = {
      {"ip proto \\tcp and ((dst host 127.0.0.1 and dst port 43523) or "
       "(src host 127.0.0.1 and src port 43523))",
       true},
      {"tcp[tcpflags] & tcp-syn != 0", true},
      {"len > 100", false},
  };
  for (const auto& tc : cases) {
    Compiled c(tc.expr);
    EXPECT_EQ(FilterMemo(&c.prog).Remembers(), tc.remembers) << tc.expr;
  }
  // An index register loaded from the accumulator.
  bpf_insn tax[] = {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 14), BPF_STMT(BPF_MISC | BPF_TAX, 0),
                    BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0), BPF_STMT(BPF_RET | BPF_A, 0)};
  bpf_program p{4, tax};
  FilterMemo memo(&p);
  EXPECT_FALSE(memo.Remembers());
  uint8_t frame[40] = {};
  frame[14] = 3;
  frame[3] = 9;
  pcap_pkthdr h{};
  h.caplen = h.len = sizeof frame;
  EXPECT_EQ(memo.Run(&h, frame), 9);
}

TEST(FilterMemo, TheIndexRegistersValueIsPartOfTheKey) {
  // Accepts a packet whose IPv4 header is 20 bytes long, by the index register alone.
  bpf_insn code[] = {BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14), BPF_STMT(BPF_MISC | BPF_TXA, 0),
                     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 20, 0, 1), BPF_STMT(BPF_RET | BPF_K, 1),
                     BPF_STMT(BPF_RET | BPF_K, 0)};
  bpf_program p{5, code};
  FilterMemo memo(&p);
  ASSERT_TRUE(memo.Remembers());
  uint8_t frame[100] = {};
  pcap_pkthdr h{};
  h.caplen = h.len = sizeof frame;
  for (uint8_t b : {0x45, 0x46, 0x45, 0x35, 0x46}) {
    frame[14] = b;
    EXPECT_EQ(memo.Run(&h, frame), pcap_offline_filter(&p, &h, frame)) << int(b);
  }
}

}  // namespace
}  // namespace twa::pcap
