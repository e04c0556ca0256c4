#include "sniffer/devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sniffer/fake_host.h"
#include "testutil/log_capture.h"

namespace twa::sniffer {
namespace {

using pcap::IP;

using testing::FakeHost;

// Keeps the order of Binds, so a comparison with this result checks sorting and duplicates as well
// as content.
std::vector<std::string> texts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Binds) out.push_back(b.String());
  return out;
}

using Strings = std::vector<std::string>;

TEST(DenormalizeBindings, Table) {
  FakeHost h;
  h.dev("eth0", {"10.0.0.5", "fe80::1"});
  h.dev("eth1", {"10.0.0.5", "10.0.0.6", "10.0.0.10"});
  h.dev("v6only", {"2001:db8::5", "fe80::5"});
  h.dev("dual", {"10.0.0.5", "2001:db8::5"});
  struct Case {
    const char* name;
    const char* bindings;
    bool ipv6;
    const char* device;
    // Exact endpoints in exact order. An empty list means that nothing on the device can serve the
    // binding, which is still not an error.
    Strings want;
  } cases[] = {
      {"unspecified skips link-local", "0.0.0.0:6379", false, "eth0", {"10.0.0.5:6379"}},
      {"[::] without IPv6 is every IPv4 address",
       "[::]:6379",
       false,
       "eth1",
       {"10.0.0.10:6379", "10.0.0.5:6379", "10.0.0.6:6379"}},
      {"[::] with IPv6", "[::]:6379", true, "dual", {"10.0.0.5:6379", "[2001:db8::5]:6379"}},
      {"0.0.0.0 with IPv6 skips IPv6 addresses", "0.0.0.0:6379", true, "dual", {"10.0.0.5:6379"}},
      {"IPv4 binding on an IPv6-only device", "10.0.0.7:6379", false, "v6only", {}},
      {"sorted and deduplicated",
       "10.0.0.6:6379,10.0.0.5:6379,10.0.0.5:6379",
       false,
       "eth1",
       {"10.0.0.5:6379", "10.0.0.6:6379"}},
      {"specific IPv6 without IPv6 support", "[2001:db8::5]:6379", false, "dual", {}},
      {"specific IPv6 with IPv6 support",
       "[2001:db8::5]:6379,10.0.0.5:7000",
       true,
       "dual",
       {"10.0.0.5:7000", "[2001:db8::5]:6379"}},
      {"IPv4-mapped binding is IPv4", "[::ffff:10.0.0.9]:6379", false, "eth0", {"10.0.0.9:6379"}},
      {"unresolvable entries are skipped",
       "nonsense,10.0.0.5:1:2,10.0.0.5:99999,10.0.0.5:6379",
       false,
       "eth0",
       {"10.0.0.5:6379"}},
      {"empty host is the unspecified IPv4 address",
       ":6380",
       false,
       "eth1",
       {"10.0.0.10:6380", "10.0.0.5:6380", "10.0.0.6:6380"}},
      {"several ports",
       "0.0.0.0:6379,10.0.0.5:6380",
       false,
       "eth0",
       {"10.0.0.5:6379", "10.0.0.5:6380"}},
      {"test device, IPv4", "0.0.0.0:6379", false, "TWtestDEV", {"127.0.0.1:6379"}},
      {"test device, [::] with IPv6",
       "[::]:6379",
       true,
       "TWtestDEV",
       {"127.0.0.1:6379", "[::1]:6379"}},
      {"test device, [::] without IPv6", "[::]:6379", false, "TWtestDEV", {"127.0.0.1:6379"}},
      {"unknown device", "0.0.0.0:6379", false, "nosuch0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument silences logging, as LogLines shows by comparing both values.
    Netdevice d = DenormalizeBindings(c.bindings, c.ipv6, true, c.device, &h);
    // Holds for the rows with bad entries and for the unknown device too: they lead to fewer or no
    // endpoints, while Err stays unset and Name is still the device asked for.
    EXPECT_FALSE(d.Err) << d.Err.Message();
    EXPECT_EQ(d.Name, c.device);
    EXPECT_EQ(texts(d), c.want);
    EXPECT_FALSE(d.IsLoopback);
  }
}

TEST(DenormalizeBindings, LogLines) {
  FakeHost h;
  h.dev("eth0", {"10.0.0.5", "2001:db8::5"});
  // One entry for each outcome: an unspecified address that is expanded, a specific IPv6 address
  // skipped because IPv6 is off, and text that does not resolve.
  const char* list = "0.0.0.0:6379,[2001:db8::9]:6379,nonsense";
  {
    testutil::LogCapture logs(log::DEBUG);
    Netdevice d = DenormalizeBindings(list, false, false, "eth0", &h);
    EXPECT_EQ(texts(d), (Strings{"10.0.0.5:6379"}));
    // Each text is searched for separately, so the order of the lines and any extra lines do not
    // matter.
    for (const char* want : {
             "bindingscsv 0.0.0.0:6379,[2001:db8::9]:6379,nonsense iface eth0",
             "iface eth0 has addr: [10.0.0.5 2001:db8::5]",
             "ResolveTCPAddr 0.0.0.0:6379 => 0.0.0.0:6379 (IPv4)",
             "tcpAddr IP IsUnspecified",
             "if 10.0.0.5 ip 10.0.0.5 (IPv4)",
             "if 2001:db8::5 ip 2001:db8::5 (IPv6) -- skipping (bind is IPv4)",
             "ResolveTCPAddr [2001:db8::9]:6379 => [2001:db8::9]:6379 (IPv6) -- skipping "
             "(specific IPv6)",
             "Unable to resolve TCP address nonsense: address nonsense: missing port in address",
             "Bind: 10.0.0.5:6379 (IPv4)",
         }) {
      EXPECT_TRUE(logs.Has(want)) << want << "\n" << logs.Text();
    }
  }
  // The same list again with the quiet argument set, plus a device that does not exist: neither
  // the skipped entries nor the missing device may leave a line, even at DEBUG level.
  testutil::LogCapture quiet(log::DEBUG);
  DenormalizeBindings(list, false, true, "eth0", &h);
  DenormalizeBindings(list, false, true, "nosuch0", &h);
  EXPECT_EQ(quiet.Text(), "");
}

TEST(DenormalizeBindings, AnyUsesEveryHostAddress) {
  FakeHost h;
  h.ifs = {{"lo", pcap::FlagUp | pcap::FlagLoopback, {"127.0.0.1/8", "::1/128"}},
           {"eth0", pcap::FlagUp, {"10.0.0.5/24", "fe80::1/64"}}};
  Netdevice d = DenormalizeBindings("0.0.0.0:6379", false, true, "any", &h);
  EXPECT_FALSE(d.Err);
  EXPECT_EQ(texts(d), (Strings{"10.0.0.5:6379", "127.0.0.1:6379"}));
  d = DenormalizeBindings("[::]:6379", true, true, "any", &h);
  // Link-local fe80::1 is kept for "any", whereas a named device leaves such addresses out, as
  // eth9 shows in the next test.
  EXPECT_EQ(texts(d), (Strings{"10.0.0.5:6379", "127.0.0.1:6379", "[::1]:6379", "[fe80::1]:6379"}));

  // An interface without addresses is an error for "any", unlike a named device, where finding
  // nothing just gives an empty list.
  h.ifs = {{"lo", pcap::FlagUp, {}}};
  d = DenormalizeBindings("0.0.0.0:6379", false, true, "any", &h);
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err.Message(), "iface any error retrieving addresses: no addresses");
  // netErr is tested before the list is returned, so the address-less lo no longer matters and the
  // host's own error text ends up behind the same prefix.
  h.netErr = Error("boom");
  d = DenormalizeBindings("0.0.0.0:6379", false, true, "any", &h);
  EXPECT_EQ(d.Err.Message(), "iface any error retrieving addresses: boom");
}

TEST(DenormalizeBindings, LoopbackWithPlaceholderAddressSniffsLocalhost) {
  FakeHost h;
  h.dev("lo", {"169.254.1.1"}, /*loopback=*/true);
  SniffableAddrs sa = sniffableAddrs("lo", true, true, h);
  EXPECT_TRUE(sa.isLoopback);
  Strings got;
  for (const IP& ip : sa.addrs) got.push_back(ip.String());
  EXPECT_EQ(got, (Strings{"127.0.0.1", "::1", "127.0.0.1", "::1"}));  // also the rule's own ::1

  Netdevice d = DenormalizeBindings("0.0.0.0:6379", false, true, "lo", &h);
  EXPECT_TRUE(d.IsLoopback);
  EXPECT_EQ(texts(d), (Strings{"127.0.0.1:6379"}));

  FakeHost g;
  // Link-local and multicast addresses are both unusable, and without the loopback flag there is
  // no fallback to localhost.
  g.dev("eth9", {"fe80::9", "224.0.0.1"});
  EXPECT_TRUE(sniffableAddrs("eth9", true, true, g).addrs.empty());
}

TEST(GetCaptureDevices, LoopbackGetsEveryOtherEndpoint) {
  FakeHost h;
  h.dev("eth0", {"10.0.0.5", "fe80::1"});
  h.dev("eth1", {"192.168.1.2"});
  h.dev("down0", {"10.9.9.9"}, false, /*up=*/false);
  h.dev("lo", {"127.0.0.1", "::1"}, /*loopback=*/true);
  h.dev("any", {});

  auto names = NetworkDevices(&h);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (Strings{"eth0", "eth1", "lo"}));

  // An empty device name selects each usable device, in the order NetworkDevices gives.
  std::vector<Netdevice> devs = GetCaptureDevices("", "0.0.0.0:6379", false, true, &h);
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(texts(devs[0]), (Strings{"10.0.0.5:6379"}));
  EXPECT_EQ(texts(devs[1]), (Strings{"192.168.1.2:6379"}));
  EXPECT_EQ(devs[2].Name, "lo");
  EXPECT_TRUE(devs[2].IsLoopback);
  // lo carries every host address already, so 0.0.0.0 gives all of them.
  Strings lo = texts(devs[2]);
  // Sorted so that the check does not depend on how the list for lo was put together.
  std::sort(lo.begin(), lo.end());
  EXPECT_EQ(lo, (Strings{"10.0.0.5:6379", "10.9.9.9:6379", "127.0.0.1:6379", "192.168.1.2:6379"}));

  // Specific bindings are taken as they are on every device.
  devs = GetCaptureDevices("", "192.168.1.2:6379,127.0.0.1:7000", false, true, &h);
  ASSERT_EQ(devs.size(), 3u);
  for (const Netdevice& d : devs) {
    EXPECT_EQ(texts(d), (Strings{"127.0.0.1:7000", "192.168.1.2:6379"})) << d.Name;
  }

  devs = GetCaptureDevices("eth1", "0.0.0.0:6379", false, true, &h);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].Name, "eth1");
}

TEST(NetworkDevices, Errors) {
  FakeHost h;
  h.pcapErr = Error("no permission");
  auto r = NetworkDevices(&h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Cannot list network interfaces: no permission");

  FakeHost none;
  // The host list is not empty here, but its one device is down, so listing succeeds and the
  // failure comes from having nothing usable left.
  none.dev("down0", {"10.0.0.1"}, false, false);
  r = NetworkDevices(&none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "No valid network interfaces detected");
  // The same condition gives an empty vector here, so a caller of GetCaptureDevices sees no error
  // value.
  EXPECT_TRUE(GetCaptureDevices("", "0.0.0.0:6379", false, true, &none).empty());
}

TEST(SniffableDeviceIPs, GlobalUnicastByName) {
  FakeHost h;
  h.ifs = {
      {"lo", pcap::FlagUp, {"127.0.0.1/8", "::1/128"}},
      {"eth0", pcap::FlagUp, {"10.0.0.5/24", "fe80::1/64", "2001:db8::5/64", "10.0.0.5/24"}},
      {"eth1", pcap::FlagUp, {"169.254.3.3/16", "192.168.1.2/24", "255.255.255.255/32"}},
      {"docker0", pcap::FlagUp, {"172.17.0.1/16"}},
  };
  auto str = [](const std::vector<IP>& v) {
    Strings s;
    for (const IP& ip : v) s.push_back(ip.String());
    return s;
  };
  // The pattern may match anywhere in the name, so "eth" selects eth0 and eth1; "ker" below finds
  // docker0 the same way. With IPv6 off, 2001:db8::5 is left out.
  EXPECT_EQ(str(SniffableDeviceIPs("eth", false, &h)), (Strings{"10.0.0.5", "192.168.1.2"}));
  EXPECT_EQ(str(SniffableDeviceIPs("^eth0$", true, &h)), (Strings{"10.0.0.5", "2001:db8::5"}));
  EXPECT_EQ(str(SniffableDeviceIPs("ker", false, &h)), (Strings{"172.17.0.1"}));
  // The name matches, but loopback addresses are not global unicast, so nothing is returned.
  EXPECT_EQ(str(SniffableDeviceIPs("^lo", true, &h)), Strings{});
  EXPECT_EQ(str(SniffableDeviceIPs("(", false, &h)), Strings{});  // invalid expression
  // Go's syntax: flags, classes, and no back-references.
  EXPECT_EQ(str(SniffableDeviceIPs("(?i)ETH1", false, &h)), (Strings{"192.168.1.2"}));
  EXPECT_EQ(str(SniffableDeviceIPs(R"(^eth\d$)", false, &h)), (Strings{"10.0.0.5", "192.168.1.2"}));
  // RE2 rejects \1 as a syntax error, so this ends like the unbalanced "(" above: an empty result.
  EXPECT_EQ(str(SniffableDeviceIPs(R"((e)th\1)", false, &h)), Strings{});
}

TEST(SniffableDeviceIPs, MatchingTakesLinearTime) {
  // A backtracking engine takes about 2^n steps on this pattern; RE2 stays linear.
  FakeHost h;
  // The final "!" makes the match fail only after all 40 letters, which is what would drive a
  // backtracking engine through about 2^40, or a million million, attempts.
  h.ifs = {{std::string(40, 'a') + "!", pcap::FlagUp, {"10.0.0.9/24"}}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SniffableDeviceIPs("^(a+)+$", false, &h).empty());
  // Five seconds is generous for a slow machine and still far below what exponential matching
  // would need.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ParseIfaceBinding, Table) {
  FakeHost h;
  h.ifs = {
      {"lo", pcap::FlagUp, {"127.0.0.1/8", "::1/128"}},
      {"eth0", pcap::FlagUp, {"10.0.0.5/24", "2001:db8::5/64"}},
      {"eth1", pcap::FlagUp, {"10.0.0.6/24", "10.0.0.5/24"}},
  };
  struct Case {
    const char* text;
    bool ipv6;
    Strings want;
    // Says whether the text holds a bad entry. Ports 0 and 65535 are refused while 65534 passes.
    // In the last row the good first entry keeps its endpoints, in the order eth1 lists them,
    // although the second entry is bad.
    bool invalid;
  } cases[] = {
      {"eth.*:6379", false, {"10.0.0.5:6379", "10.0.0.6:6379"}, false},
      {"eth0:6379", true, {"10.0.0.5:6379", "[2001:db8::5]:6379"}, false},
      {" eth0 : 6380 ,eth1:6380", false, {"10.0.0.5:6380", "10.0.0.6:6380"}, false},
      {"eth0:6379,eth0:6379", false, {"10.0.0.5:6379"}, false},
      {"lo:6379", true, {}, false},  // loopback addresses are not global unicast
      {"eth0:65535", false, {}, true},
      {"eth0:65534", false, {"10.0.0.5:65534"}, false},
      {":6379", false, {}, true},
      {"eth0:", false, {}, true},
      {"eth0", false, {}, true},
      {"eth0:0", false, {}, true},
      {"eth0:x1", false, {}, true},
      {" :6379", false, {}, true},
      {"eth1:6379,eth0:99999", false, {"10.0.0.6:6379", "10.0.0.5:6379"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Created anew for each row, so that a message from an earlier row cannot satisfy the checks.
    testutil::LogCapture logs;
    EXPECT_EQ(parseIfaceBinding(c.text, c.ipv6, &h), c.want);
    EXPECT_EQ(logs.Has("parseIfaceBinding: invalid interface/port in"), c.invalid) << logs.Text();
    // The two messages exclude each other: the summary with the quoted text appears only when no
    // entry was invalid.
    EXPECT_EQ(logs.Has("parseIfaceBinding: \""), !c.invalid) << logs.Text();
  }
}

TEST(InterfaceOverview, Lines) {
  FakeHost h;
  h.dev("eth0", {"10.0.0.5"});
  h.dev("lo", {"127.0.0.1"}, /*loopback=*/true);
  h.ifs = {{"lo", pcap::FlagUp | pcap::FlagLoopback | pcap::FlagRunning, {"127.0.0.1/8"}},
           {"eth0", pcap::FlagUp | pcap::FlagBroadcast | pcap::FlagMulticast, {"10.0.0.5/24"}}};
  {
    testutil::LogCapture logs;
    logInterfacesInfo(h);
    EXPECT_TRUE(
        logs.Has("IFlist/pcap: <Iface: eth0 Flags: up|running Addrs: [10.0.0.5]> "
                 "<Iface: lo Flags: up|loopback|running Addrs: [10.0.0.5 127.0.0.1 ::1]>\n"))
        << logs.Text();
    // The other side is printed as given, in the order of ifs and with prefix lengths.
    EXPECT_TRUE(
        logs.Has("IFlist/net: <Iface: lo Flags: up|loopback|running Addrs: [127.0.0.1/8]> "
                 "<Iface: eth0 Flags: up|broadcast|multicast Addrs: [10.0.0.5/24]>\n"))
        << logs.Text();
  }
  FakeHost empty;
  empty.netErr = Error("denied");
  testutil::LogCapture logs;
  logInterfacesInfo(empty);
  EXPECT_TRUE(logs.Has("IFlist/pcap: no network interfaces detected")) << logs.Text();
  EXPECT_TRUE(logs.Has("IFlist/net: cannot list network interfaces: denied")) << logs.Text();
  // Swaps which side fails. Both calls log into the same capture, but the texts checked below
  // differ from those of the first call, so old lines cannot satisfy them. A default Error counts
  // as no error.
  empty.pcapErr = Error("no pcap");
  empty.netErr = Error();
  logInterfacesInfo(empty);
  EXPECT_TRUE(logs.Has("IFlist/pcap: cannot list network interfaces: no pcap")) << logs.Text();
  EXPECT_TRUE(logs.Has("IFlist/net: no network interfaces detected")) << logs.Text();
}

TEST(Netdevice, PortAndText) {
  Netdevice d{"eth0", {}, false, {}};
  EXPECT_EQ(d.Port(), -1);
  EXPECT_EQ(d.String(), "eth0()");
  d.Binds = {{*IP::Parse("10.0.0.5"), 6379}, {*IP::Parse("::1"), 6379}};
  // Port gives the common port of all endpoints. With none, or with 6379 and 6380 mixed as below,
  // it gives -1.
  EXPECT_EQ(d.Port(), 6379);
  EXPECT_EQ(d.String(), "eth0(10.0.0.5:6379 | [::1]:6379)");
  d.Binds.push_back({*IP::Parse("10.0.0.6"), 6380});
  EXPECT_EQ(d.Port(), -1);
  d.IsLoopback = true;
  d.Err = Error("x");
  d.Binds.resize(1);
  // Only the word Error is shown, not the error's own text "x".
  EXPECT_EQ(d.String(), "eth0(Error IsLoopback 10.0.0.5:6379)");
  EXPECT_EQ(Format("%v", d), d.String());
}

TEST(Devices, RealHostHasLoopback) {
  auto names = NetworkDevices();
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  // Searches for the entry instead of comparing the whole list, since the other interfaces differ
  // from machine to machine.
  EXPECT_NE(std::find(names->begin(), names->end(), "lo"), names->end());
  Netdevice lo = DenormalizeBindings("0.0.0.0:6379", false, true, "lo");
  EXPECT_TRUE(lo.IsLoopback);
  Strings t = texts(lo);
  EXPECT_NE(std::find(t.begin(), t.end(), "127.0.0.1:6379"), t.end());
}

}  // namespace
}  // namespace twa::sniffer
