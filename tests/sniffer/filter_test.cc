/*
 * Checks how capture filters are composed, applied and reported, from the text alone up to real
 * packets. composeBPF turns a device's endpoints, VLAN settings, subsampling and link type into a
 * filter text, which is compared word for word, compiled by libpcap and run over a crafted capture
 * file. setup then applies such a filter to a packet source, here a fake one that refuses filters
 * on demand, so that the retry, the error text and the closing of the source can be seen. The last
 * tests go through the sniffer constructors, on capture files and on live devices. Some need root
 * and skip themselves without it.
 */
#include "sniffer/filter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "testutil/capture_writer.h"
#include "testutil/log_capture.h"

namespace twa::sniffer {
namespace {

using pcap::IP;
using pcap::TCPAddr;
using testutil::Bytes;
using testutil::CaptureWriter;
using testutil::EthernetFrame;
using testutil::IpPacket;
using testutil::Segment;

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
TCPAddr ep(const char* ip, int port) { return TCPAddr{*IP::Parse(ip), port}; }

// Err keeps its default here; a test that wants a device with an error sets it afterwards.
Netdevice dev(std::vector<TCPAddr> binds, std::string name = "eth0") {
  Netdevice d;
  d.Name = std::move(name);
  d.Binds = std::move(binds);
  return d;
}

// libpcap's verdict on a filter text for a link type: instruction count, or
// -1 with the message.
int compiles(const std::string& filter, int dlt, std::string* err = nullptr) {
  // A dead handle has no device behind it but is enough to compile. The link type matters because
  // libpcap derives header offsets from it.
  pcap_t* p = pcap_open_dead(dlt, 65535);
  bpf_program prog{};
  int n = -1;
  // The netmask only matters for broadcast tests in a filter, so unknown will do. The program is
  // freed only on success, as a failed compile leaves nothing to free.
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0) {
    n = static_cast<int>(prog.bf_len);
    pcap_freecode(&prog);
  } else if (err) {
    *err = pcap_geterr(p);
  }
  pcap_close(p);
  return n;
}

using LogCapture = testutil::LogCapture;

TEST(ComposeBPF, FilterTexts) {
  // The building block of the VLAN cases, which repeat it once per tag depth. The C++ text \\tcp
  // reaches libpcap as \tcp: tcp is a keyword of the filter language and must be escaped to be
  // read as a protocol name.
  const std::string F2 =
      "ip proto \\tcp and ((dst port 6379 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or "
      "(src port 6379 and (src host 10.0.0.5 or src host 10.0.0.6)))";
  // Subsampling n tests the n low bits of the client port. That port is the source in requests,
  // with its low byte at tcp[1], and the destination in responses, with its low byte at tcp[3]. So
  // 2 gives the mask 3 and 7 gives 127, while 8 covers the whole byte and larger values are capped
  // there. The tcp[] terms are attached to IPv4 endpoints only, and one IPv6 endpoint changes the
  // prefix from "ip proto \tcp" to "tcp" for the entire filter.
  struct Case {
    const char* name;
    Netdevice device;
    int subsampling, vlanLevel, vlanId, dlt;
    std::string want;
    bool ipv6;
  } cases[] = {
      {"shared port", dev({ep("10.0.0.5", 6379), ep("10.0.0.6", 6379)}), 0, 0, 0, 1, F2, false},
      {"one endpoint", dev({ep("10.0.0.5", 6379)}), 0, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or "
       "(src host 10.0.0.5 and src port 6379))",
       false},
      {"subsampling 2", dev({ep("10.0.0.5", 6379)}), 2, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&3=0) or "
       "(src host 10.0.0.5 and src port 6379 and tcp[3]&3=0))",
       false},
      {"subsampling 7", dev({ep("10.0.0.5", 6379)}), 7, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&127=0) or "
       "(src host 10.0.0.5 and src port 6379 and tcp[3]&127=0))",
       false},
      {"subsampling 8 needs no mask", dev({ep("10.0.0.5", 6379)}), 8, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or "
       "(src host 10.0.0.5 and src port 6379 and tcp[3]=0))",
       false},
      {"subsampling 12 is 8", dev({ep("10.0.0.5", 6379)}), 12, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or "
       "(src host 10.0.0.5 and src port 6379 and tcp[3]=0))",
       false},
      {"subsampling drops the shared-port form", dev({ep("10.0.0.5", 6379), ep("10.0.0.6", 6379)}),
       1, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&1=0) or "
       "(src host 10.0.0.5 and src port 6379 and tcp[3]&1=0) or "
       "(dst host 10.0.0.6 and dst port 6379 and tcp[1]&1=0) or "
       "(src host 10.0.0.6 and src port 6379 and tcp[3]&1=0))",
       false},
      {"different ports", dev({ep("10.0.0.5", 6379), ep("10.0.0.5", 6380)}), 0, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or "
       "(src host 10.0.0.5 and src port 6379) or (dst host 10.0.0.5 and dst port 6380) or "
       "(src host 10.0.0.5 and src port 6380))",
       false},
      {"IPv6 is never subsampled", dev({ep("10.0.0.5", 6379), ep("::1", 6379)}), 3, 0, 0, 1,
       "tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&7=0) or "
       "(src host 10.0.0.5 and src port 6379 and tcp[3]&7=0) or "
       "(dst host ::1 and dst port 6379) or (src host ::1 and src port 6379))",
       true},
      {"IPv6 shared port", dev({ep("127.0.0.1", 6379), ep("::1", 6379)}), 0, 0, 0, 1,
       "tcp and ((dst port 6379 and (dst host 127.0.0.1 or dst host ::1)) or "
       "(src port 6379 and (src host 127.0.0.1 or src host ::1)))",
       true},
      {"vlan 2 with id", dev({ep("10.0.0.5", 6379), ep("10.0.0.6", 6379)}), 0, 2, 100, 1,
       "(" + F2 + ") or ((vlan 100) and (" + F2 + ")) or (vlan and (" + F2 + "))", false},
      {"vlan 1 without id", dev({ep("10.0.0.5", 6379), ep("10.0.0.6", 6379)}), 0, 1, 0, 1,
       "(" + F2 + ") or (vlan and (" + F2 + "))", false},
      {"vlan on cooked capture", dev({ep("10.0.0.5", 6379), ep("10.0.0.6", 6379)}), 0, 2, 100, 113,
       F2, false},
      {"vlan unset: two tags on Ethernet", dev({ep("10.0.0.5", 6379), ep("10.0.0.6", 6379)}), 0,
       kVlanLevelUnset, 0, 1, "(" + F2 + ") or (vlan and (" + F2 + ")) or (vlan and (" + F2 + "))",
       false},
      {"vlan unset on cooked capture", dev({ep("10.0.0.5", 6379), ep("10.0.0.6", 6379)}), 0,
       kVlanLevelUnset, 0, 113, F2, false},
      {"vlan unset on raw IP", dev({ep("10.0.0.5", 6379), ep("10.0.0.6", 6379)}), 0,
       kVlanLevelUnset, 0, 12, F2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The VLAN level and id come before subsampling, unlike the order of the fields in Case. All
    // are integers, so a swap would still compile.
    auto r = composeBPF(c.vlanLevel, c.vlanId, c.subsampling, c.dlt, c.device);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->filter, c.want);
    EXPECT_EQ(r->hasIPv6, c.ipv6);
    std::string err;
    // The expected text must also be valid for libpcap on the same link type; a typing error
    // copied into both the code and the table would fail here.
    EXPECT_GT(compiles(r->filter, c.dlt, &err), 0) << err;
  }
}

TEST(ComposeBPF, VlanOnOtherLinkTypesIsLogged) {
  LogCapture logs;
  // VLAN level 1 on link type 0 is no error: the filter is composed without VLAN terms and the log
  // names the device and its link type.
  auto r = composeBPF(1, 0, 0, 0, dev({ep("127.0.0.1", 6379)}, "lo0"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->filter.find("vlan"), std::string::npos);
  EXPECT_NE(logs.Text().find("Cannot support VLAN in lo0 due to DLT: 0 != DLT_EN10MB"),
            std::string::npos)
      << logs.Text();
}

TEST(ComposeBPF, Errors) {
  auto r = composeBPF(0, 0, 0, 1, dev({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "composeBPF error: eth0()");
  Netdevice bad = dev({ep("10.0.0.5", 6379)});
  // An error on the device is enough to fail, even with a usable endpoint. The message shows only
  // the word Error in front of the endpoints, not the error's own text.
  bad.Err = Error("x");
  r = composeBPF(0, 0, 0, 1, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "composeBPF error: eth0(Error 10.0.0.5:6379)");
}

// The filters select what they claim: subsampling keeps the connections whose
// client port has n low zero bits, in both directions.
TEST(ComposeBPF, SubsamplingSelectsByClientPort) {
  std::string dir = testutil::MakeTempDir("twa-bpf");
  CaptureWriter w(testutil::kLinkEthernet);
  // 50000 is a multiple of 16, so these sixteen ports run through every value of the four low
  // bits. Two zero bits leave 50000, 50004, 50008 and 50012; three leave 50000 and 50008.
  for (uint16_t port = 50000; port < 50016; port++) {
    Segment req;
    req.src = "10.0.0.1";
    req.dst = "10.0.0.5";
    req.sport = port;
    req.dport = 6379;
    req.payload = "r";
    // The answer is the request with both ends swapped, so the client port moves from the source
    // to the destination field.
    Segment resp = req;
    std::swap(resp.src, resp.dst);
    std::swap(resp.sport, resp.dport);
    w.Add(EthernetFrame(IpPacket(req)));
    w.Add(EthernetFrame(IpPacket(resp)));
  }
  // Another server and a vlan-tagged frame.
  Segment other;
  other.dport = 6380;
  w.Add(EthernetFrame(IpPacket(other)));
  Segment tagged;
  tagged.sport = 40000;
  w.Add(EthernetFrame(IpPacket(tagged), {{0x8100, 100}}));
  Segment twoTags;
  twoTags.sport = 40001;
  // An outer tag with id 100 and an inner one with id 7: a filter that looks behind one tag only
  // finds another tag there, not an IP header.
  w.Add(EthernetFrame(IpPacket(twoTags), {{0x88A8, 100}, {0x8100, 7}}));
  ASSERT_TRUE(w.WriteFile(dir + "/s.pcap"));

  struct Case {
    int subsampling, vlanLevel;
    std::set<int> wantClients;
  } cases[] = {
      {0, 0, {}},  // filled below: every client
      {2, 0, {50000, 50004, 50008, 50012}},
      {3, 0, {50000, 50008}},
      {0, 1, {}},
      {0, kVlanLevelUnset, {}},
  };
  for (int p = 50000; p < 50016; p++) {
    // These indexes are the rows without subsampling, which expect all sixteen clients. Adding or
    // moving a row in cases means changing them here and below.
    for (int i : {0, 3, 4}) cases[i].wantClients.insert(p);
  }
  cases[3].wantClients.insert(40000);
  // Each vlan keyword shifts the offsets for the rest of the expression. Level 1 therefore reaches
  // port 40000 behind one tag, and the unset level also reaches 40001 behind two.
  cases[4].wantClients.insert({40000, 40001});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "subsampling " << c.subsampling << " vlan " << c.vlanLevel);
    auto bpf = composeBPF(c.vlanLevel, 100, c.subsampling, 1, dev({ep("10.0.0.5", 6379)}));
    ASSERT_TRUE(bpf.has_value());
    auto p = pcap::Pcap::OpenOffline(dir + "/s.pcap");
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE((*p)->Setfilter(bpf->filter).has_value());
    std::set<int> clients;
    int packets = 0;
    (*p)->LoopWithCallbackAllocless(0, [&](pcap::TcpPacket& pkt) {
      // Takes the client's port in either direction. A packet of the server on port 6380 that
      // slipped through would add a port that no row expects.
      clients.insert(pkt.Dest == 6379 ? pkt.Source : pkt.Dest);
      packets++;
      // False asks for the next packet; the loop then ends with the file.
      return false;
    });
    EXPECT_EQ(clients, c.wantClients);
  }
  testutil::RemoveTree(dir);
}

// A packet source that refuses filters as told.
class FakeSource : public pcap::TcpPacketGenerator {
 public:
  // Used up from the front, one text per call. Once it is empty, filters are accepted.
  std::vector<std::string> refuse;  // error texts for the next Setfilter calls
  // Refused filters are recorded too, so the size is the number of attempts.
  std::vector<std::string> tried;
  int closes = 0;
  int dlt = 1;

  void BreakLoop() override {}
  void Close() override { closes++; }
  int Datalink() override { return dlt; }
  std::expected<pcap::Stat, Error> GetStats() override { return pcap::Stat{}; }
  void LoopWithCallbackAllocless(int, pcap::PacketCallback) override {}
  std::expected<int, Error> Setfilter(const std::string& e) override {
    tried.push_back(e);
    if (!refuse.empty()) {
      // Copied before the erase, which would leave a reference to the front element dangling.
      std::string why = refuse.front();
      refuse.erase(refuse.begin());
      return std::unexpected(Error(why));
    }
    // Stands for the instruction count; the retry test looks for it as [7] in the log line.
    return 7;
  }
};

TEST(Setup, RetriesOnceWithoutIpProto) {
  auto src = std::make_shared<FakeSource>();
  // This text is what makes setup try again, with "ip proto \tcp" replaced by plain "tcp".
  src->refuse = {"unknown ip proto 'tcp'"};
  CaptureSettings st;
  // Without VLAN terms the filter starts directly with the protocol, which the prefix checks below
  // depend on.
  st.vlanLevel = 0;
  st.supportIPv6 = true;
  st.captureResponses = true;
  LogCapture logs;
  auto s = setup(src, dev({ep("10.0.0.5", 6379)}), st);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(src->tried.size(), 2u);
  EXPECT_EQ(src->tried[0].rfind("ip proto \\tcp and (", 0), 0u);
  EXPECT_EQ(src->tried[1].rfind("tcp and ((dst host 10.0.0.5", 0), 0u);
  // On success the source stays open, since the sniffer goes on to read from it.
  EXPECT_EQ(src->closes, 0);
  EXPECT_EQ((*s)->Device(), "eth0");
  EXPECT_TRUE((*s)->supportIPv6);
  EXPECT_EQ((*s)->Bindings().size(), 1u);
  EXPECT_NE(logs.Text().find("[eth0] Applying filter [7]: tcp and ((dst host 10.0.0.5"),
            std::string::npos);
  // VLAN terms repeat the filter: every copy is made plain.
  auto tagged = std::make_shared<FakeSource>();
  tagged->refuse = {"unknown ip proto 'tcp'"};
  // Default settings leave the VLAN terms in, so the filter holds several copies of the protocol
  // test. Replacing only the first would leave "ip proto" in the second attempt.
  ASSERT_TRUE(setup(tagged, dev({ep("10.0.0.5", 6379)}), CaptureSettings{}).has_value());
  ASSERT_EQ(tagged->tried.size(), 2u);
  EXPECT_NE(tagged->tried[1].find("vlan"), std::string::npos);
  EXPECT_EQ(tagged->tried[1].find("ip proto"), std::string::npos);
}

TEST(Setup, FailuresCloseTheSource) {
  CaptureSettings st;
  st.vlanLevel = 0;
  {
    // A second refusal is final.
    auto src = std::make_shared<FakeSource>();
    src->refuse = {"unknown ip proto 'tcp'", "still bad"};
    auto s = setup(src, dev({ep("10.0.0.5", 6379)}), st);
    ASSERT_FALSE(s.has_value());
    EXPECT_FALSE(s.error().IPv6issue);
    // The error quotes the filter of the second attempt and the reason given for it, not those of
    // the first.
    EXPECT_EQ(s.error().Message(),
              "Error: setting filter [tcp and ((dst host 10.0.0.5 and dst port 6379) or "
              "(src host 10.0.0.5 and src port 6379))] on eth0 failed: still bad");
    EXPECT_EQ(src->tried.size(), 2u);
    EXPECT_EQ(src->closes, 1);
  }
  {
    // Other errors are not retried; with IPv6 endpoints the error is an IPv6 issue.
    auto src = std::make_shared<FakeSource>();
    // This text does not ask for the retry, so one attempt is made. The issue flag comes with the
    // ::1 endpoint; the case above fails without one and leaves it false.
    src->refuse = {"no IPv6 here"};
    auto s = setup(src, dev({ep("10.0.0.5", 6379), ep("::1", 6379)}), st);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().IPv6issue);
    EXPECT_NE(s.error().Message().find("failed: no IPv6 here"), std::string::npos);
    EXPECT_EQ(src->tried.size(), 1u);
    EXPECT_EQ(src->closes, 1);
  }
  {
    auto src = std::make_shared<FakeSource>();
    // With no endpoints the composing itself fails. Its message is passed on unchanged and the
    // source is still closed once.
    auto s = setup(src, dev({}), st);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "composeBPF error: eth0()");
    EXPECT_EQ(src->closes, 1);
  }
}

// Minimal containers have no /etc/protocols: libpcap then rejects the filter
// and the error must say why. The child sees an empty /etc of its own.
TEST(Setup, MissingProtocolsFileIsNamedInTheError) {
  if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  std::string dir = testutil::MakeTempDir("twa-proto");
  CaptureWriter w(testutil::kLinkEthernet);
  w.Add(EthernetFrame(IpPacket(Segment{})));
  ASSERT_TRUE(w.WriteFile(dir + "/d.pcap"));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    // The order matters: first a mount namespace of its own, then private propagation for the
    // whole tree, and only then the empty /etc. With shared propagation the tmpfs could show up in
    // the parent's /etc as well.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0)
      _exit(3);
    auto s = NewTcpDumpSniffer(dir + "/d.pcap", "127.0.0.1:6379", CaptureSettings{});
    std::string msg = s ? "no error" : s.error().Message();
    // _exit keeps the forked child from running the test program's exit handlers and flushing its
    // copied buffers. Status 0 means the message was written whole, 4 that it was not, and 3 above
    // that no namespace could be set up.
    _exit(write(out[1], msg.data(), msg.size()) == static_cast<ssize_t>(msg.size()) ? 0 : 4);
  }
  // The parent's copy of the write end has to go, or the read loop would never see the end of the
  // pipe.
  close(out[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) msg.append(buf, n);
  close(out[0]);
  int status = 0;
  // Waits only after the pipe is drained, so a child blocked on a full pipe cannot hang the test.
  waitpid(child, &status, 0);
  testutil::RemoveTree(dir);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the message, which is empty when the child gave up early.
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace here";
  EXPECT_TRUE(msg.starts_with("Error: setting filter [(ip proto \\tcp and ")) << msg;
  EXPECT_TRUE(msg.ends_with(": expression rejects all packets (/etc/protocols cannot be read, so protocol "
                            "names such as tcp are unknown: install the netbase package)"))
      << msg;
}

TEST(Constructors, TcpDumpSniffer) {
  std::string dir = testutil::MakeTempDir("twa-dump");
  CaptureWriter w(testutil::kLinkEthernet);
  w.Add(EthernetFrame(IpPacket(Segment{})));
  ASSERT_TRUE(w.WriteFile(dir + "/d.pcap"));

  struct Case {
    const char* bindings;
    bool ipv6;
    std::vector<std::string> want;
  } cases[] = {
      {"[::]:6379", true, {"127.0.0.1:6379", "[::1]:6379"}},
      {"0.0.0.0:6379", true, {"127.0.0.1:6379"}},
      {"[::]:6379", false, {"127.0.0.1:6379"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindings);
    CaptureSettings st;
    st.supportIPv6 = c.ipv6;
    auto s = NewTcpDumpSniffer(dir + "/d.pcap", c.bindings, st);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    std::vector<std::string> got;
    for (const TCPAddr& b : (*s)->Bindings()) got.push_back(b.String());
    EXPECT_EQ(got, c.want);
    // The device name is a fixed one and does not depend on the file or the bindings.
    EXPECT_EQ((*s)->Device(), "TWtestDEV");
  }

  auto missing = NewTcpDumpSniffer(dir + "/none.pcap", "0.0.0.0:6379", CaptureSettings{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("OpenOffline(" + dir + "/none.pcap,nil) failed: ", 0),
            0u);
  testutil::RemoveTree(dir);
}

TEST(Constructors, OpenLiveErrors) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  LogCapture logs;
  auto p = CustomPcapOpenLive("no-such-dev0", 1 << 20, 65535, false, 0);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(logs.Text().find("Activate failed: No such device exists (errnum=-5)"), std::string::npos) << logs.Text();

  auto ok = CustomPcapOpenLive("lo", 1 << 20, 65535, false, 0);
  ASSERT_TRUE(ok.has_value());
  // A timeout of 0 was asked for and is raised to the minimum.
  EXPECT_EQ((*ok)->Timeout, 10);  // at least 10 ms
  EXPECT_EQ((*ok)->Promisc, 0);

  Netdevice d = dev({ep("127.0.0.1", 6379)}, "no-such-dev0");
  auto s = NewTcpConnectionSniffer(d, CaptureSettings{});
  ASSERT_FALSE(s.has_value());
  // The constructor puts the device name in front of the text that the failed activation gave.
  EXPECT_EQ(s.error().Message(), "Openlive(no-such-dev0) failed: No such device exists (errnum=-5)");
}

}  // namespace
}  // namespace twa::sniffer
