// Capture files read in blocks by the handle, against libpcap reading the
// same file through a stream: the same frames in the same order, the same
// counts, breaks and error texts. Files come from a real capture recorded
// with tcpdump on lo and from crafted records, written again in both byte
// orders and both time stamp units, cut short or with lying lengths.
#include "pcap/savefile.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pcap/handle.h"
#include "testutil/capture_writer.h"

namespace twa::pcap {
namespace {

using testutil::Bytes;
using testutil::CaptureWriter;
using testutil::Record;

// Records with nanosecond time stamps (Record::usec holds nanoseconds here).
struct Source {
  int linkType = testutil::kLinkEthernet;
  std::vector<Record> records;
  std::string filter;  // an expression selecting some of the frames
};

// Crafted Ethernet frames: sizes from nothing to the largest libpcap takes,
// so that records straddle the reader's blocks; frames cut by the snapshot
// length, non-TCP frames and time stamps outside the usual range.
Source craftedSource() {
  Source s;
  s.filter = "tcp and dst port 6379";
  for (int i = 0; i < 900; i++) {
    testutil::Segment seg;
    seg.sport = static_cast<uint16_t>(40000 + i % 50);
    seg.dport = i % 3 ? 6379 : 6380;
    seg.seq = static_cast<uint32_t>(1000 + i);
    seg.payload =
        std::string(static_cast<size_t>(i * 7919 % 7000), static_cast<char>('a' + i % 26));
    Bytes frame = testutil::EthernetFrame(testutil::IpPacket(seg));
    Record r{1700000000 + i, static_cast<int32_t>((i * 999983) % 1000000000), frame,
             static_cast<uint32_t>(frame.size())};
    if (i % 40 == 7) r.data.resize(r.data.size() / 2);  // cut: caplen < len
    if (i % 97 == 5) r.data = testutil::EthernetFrame(Bytes(28, 1), {}, 0x0806);
    if (i == 300) r.data = Bytes(262144, 0x45);  // the largest record
    if (i == 301) r.sec = static_cast<int32_t>(0xF0000000u);
    if (i == 302) r.usec = static_cast<int32_t>(0xF0000000u);
    if (i == 303) r.usec = 1999999999;
    if (i == 304) r.data.clear();
    if (r.wireLen < r.data.size()) r.wireLen = static_cast<uint32_t>(r.data.size());
    s.records.push_back(std::move(r));
  }
  return s;
}

// A real capture of Redis traffic on lo, its records read by libpcap with
// their full precision; empty when it cannot be recorded.
Source recordedSource() {
  Source s;
  if (geteuid() != 0) return s;
  std::string dir = testutil::MakeTempDir("twa-savefile");
  std::string cmd = std::string(TWA_SOURCE_DIR) + "/tools/record_redis_capture.sh " + dir +
                    " 'redis-benchmark -p $PORT -n 3000 -c 4 -q -t set,get,lpush -d 200 &&"
                    " redis-benchmark -p $PORT -n 40 -c 2 -q -t set -d 60000' > " +
                    dir + "/port.txt 2>" + dir + "/record.log";
  if (std::system(cmd.c_str()) != 0) {
    testutil::RemoveTree(dir);
    return s;
  }
  int port = 0;
  std::ifstream(dir + "/port.txt") >> port;
  s.filter = "tcp and dst port " + std::to_string(port);
  char eb[PCAP_ERRBUF_SIZE];
  pcap_t* h = pcap_open_offline_with_tstamp_precision((dir + "/capture.pcap").c_str(),
                                                      PCAP_TSTAMP_PRECISION_NANO, eb);
  if (h != nullptr) {
    s.linkType = pcap_datalink(h);
    pcap_pkthdr* hdr;
    const u_char* data;
    for (int i = 0; pcap_next_ex(h, &hdr, &data) == 1; i++) {
      // Sub-microsecond digits, which a microsecond reader must drop.
      s.records.push_back({hdr->ts.tv_sec, static_cast<int32_t>(hdr->ts.tv_usec + i % 1000),
                           Bytes(data, data + hdr->caplen), hdr->len});
    }
    pcap_close(h);
  }
  testutil::RemoveTree(dir);
  return s;
}

// What is done to a well-formed file.
enum class Damage {
  kNone,
  kCutInLastHeader,   // the last record's header incomplete
  kCutInLastData,     // the last record's bytes incomplete
  kCutInMiddle,       // the file ends inside a record in its middle
  kSmallSnaplen,      // the header's snapshot length below most records
  kCutBeforeSnaplen,  // a record longer than the snapshot length cut before it
  kCutAfterSnaplen,   // … and after it
  kHugeRecord,        // a record in the middle longer than libpcap accepts
  kHugeSnaplen,       // … and a snapshot length in the header larger still
  kZeroSnaplen,       // a snapshot length of 0 in the header
  kOlderVersion,      // version 2.2: libpcap's reader, lengths swapped
};

struct FileCase {
  const char* name;
  bool bigEndian;
  bool nanoseconds;
  Damage damage;
};

constexpr uint32_t kSmallSnaplen = 1000;

// The file's bytes and whether the handle is to read it itself.
std::pair<Bytes, bool> makeFile(const Source& src, const FileCase& c) {
  CaptureWriter w(src.linkType);
  w.SetFormat(c.bigEndian, c.nanoseconds);
  for (Record r : src.records) {
    // Values out of range stay as they are, in either unit.
    if (!c.nanoseconds && static_cast<uint32_t>(r.usec) < 1000000000u) r.usec /= 1000;
    w.AddRaw(std::move(r));
  }
  Bytes b = w.Serialize();
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
      int shift = c.bigEndian ? 24 - 8 * i : 8 * i;
      b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
    }
  };
  // The offset of the first record from the middle on longer than
  // minBytes (its header), and its length.
  auto middleRecord = [&](size_t minBytes) {
    size_t at = kSavefileHeaderSize;
    for (size_t i = 0; i < src.records.size(); i++) {
      size_t n = src.records[i].data.size();
      if (i >= src.records.size() / 2 && n > minBytes) return std::pair{at, n};
      at += 16 + n;
    }
    throw std::logic_error("no such record");
  };
  const size_t last = src.records.back().data.size();
  bool direct = c.bigEndian ? src.linkType <= testutil::kLinkEthernet : true;
  switch (c.damage) {
    case Damage::kNone:
      break;
    case Damage::kCutInLastHeader:
      b.resize(b.size() - last - 16 + 7);
      break;
    case Damage::kCutInLastData:
      b.resize(b.size() - (last + 1) / 2);
      break;
    case Damage::kCutInMiddle:
      b.resize(middleRecord(100).first + 16 + 50);
      break;
    case Damage::kSmallSnaplen:
      put32(16, kSmallSnaplen);
      break;
    case Damage::kCutBeforeSnaplen:
    case Damage::kCutAfterSnaplen: {
      put32(16, kSmallSnaplen);
      size_t at = middleRecord(3 * kSmallSnaplen).first + 16;
      b.resize(at +
               (c.damage == Damage::kCutBeforeSnaplen ? kSmallSnaplen / 2 : 2 * kSmallSnaplen));
      break;
    }
    case Damage::kZeroSnaplen:
      put32(16, 0);
      break;
    case Damage::kHugeSnaplen:
      put32(16, 0x7fffffff);
      [[fallthrough]];
    case Damage::kHugeRecord:
      put32(middleRecord(0).first + 8, 300000);
      break;
    case Damage::kOlderVersion:
      b[c.bigEndian ? 7 : 6] = 2;
      direct = false;
      break;
  }
  return {b, direct};
}

// What a run does with the handle.
struct Script {
  const char* name;
  bool filter = false;      // install the source's filter
  int count = 0;            // the first loop's count
  int stopAt = 0;           // the callback returns true at this frame
  int breakAt = 0;          // another thread breaks the loop at this frame
  int throwAt = 0;          // the callback throws at this frame
  int closeAt = 0;          // another thread closes the handle at this frame
  bool breakFirst = false;  // a break before the first loop
};

std::string describe(const TcpPacket& p) {
  std::string payload(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size());
  return std::to_string(p.Timestamp.time_since_epoch().count()) + " " + p.GetSrc() + " > " +
         p.GetDst() + " seq " + std::to_string(p.Seq) + " ack " + std::to_string(p.AckSeq) +
         " flags " + std::to_string(p.Flags) + " len " + std::to_string(p.Payload.size()) +
         " hash " + std::to_string(std::hash<std::string>{}(payload));
}

// Two loops as the script says, then one more to the end; the trace of
// everything observable.
std::vector<std::string> run(Pcap& p, const Source& src, const Script& s) {
  std::vector<std::string> trace;
  if (s.filter) {
    auto n = p.Setfilter(src.filter);
    trace.push_back(n ? "filter " + std::to_string(*n) : "filter error " + n.error().Message());
  }
  if (s.breakFirst) p.BreakLoop();
  for (int loop = 0; loop < 2; loop++) {
    int seen = 0;
    std::thread other;
    auto callback = [&](TcpPacket& pkt) {
      seen++;
      // How many frames pass before a close from another thread lands is
      // up to the scheduler.
      if (!s.closeAt || seen <= s.closeAt) trace.push_back(describe(pkt));
      if (loop > 0) return false;
      if (seen == s.breakAt) {
        // Done before this frame's callback returns: the loop ends after it.
        std::async(std::launch::async, [&] { p.BreakLoop(); }).get();
      }
      if (seen == s.closeAt) other = std::thread([&] { p.Close(); });
      if (s.closeAt && seen > s.closeAt) {
        // Slow frames: the close must end the loop long before the file does.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (seen == s.throwAt) throw std::runtime_error("boom");
      return seen == s.stopAt;
    };
    try {
      p.LoopWithCallbackAllocless(loop == 0 ? s.count : 0, callback);
    } catch (const std::runtime_error& e) {
      trace.push_back(std::string("thrown ") + e.what());
    }
    if (other.joinable()) {
      other.join();
      trace.push_back("closed before the end of the file: " +
                      std::to_string(seen < static_cast<int>(src.records.size())));
      trace.push_back("after the close: " + p.GetErr().Message());
      continue;
    }
    trace.push_back("loop " + std::to_string(loop) + " ends after " + std::to_string(seen) + ": " +
                    p.GetErr().Message());
  }
  if (s.closeAt) return trace;
  auto stats = p.Getstats();
  trace.push_back(stats ? stats->String() : "no statistics: " + stats.error().Message());
  trace.push_back("frames " + std::to_string(p.PacketCount()));
  for (int c = 1; c < kPktDecodeStatusCount; c++) {
    auto code = static_cast<PktDecodeStatus>(c);
    trace.push_back(std::string(String(code)) + " " + std::to_string(p.DecodeFailures(code)));
  }
  return trace;
}

const Source& crafted() {
  static const Source s = craftedSource();
  return s;
}
const Source& recorded() {
  static const Source s = recordedSource();
  return s;
}

struct Case {
  const Source& (*source)();
  FileCase file;
  Script script;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.source == &crafted ? "crafted_" : "recorded_") +
         info.param.file.name + "_" + info.param.script.name;
}

class SavefileTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { dir_ = testutil::MakeTempDir("twa-savefile"); }
  void TearDown() override { testutil::RemoveTree(dir_); }
  std::string dir_;
};

TEST_P(SavefileTest, ReadsAsLibpcapDoes) {
  const Case& c = GetParam();
  const Source& src = c.source();
  if (src.records.empty()) GTEST_SKIP() << "recording on lo needs root, redis and tcpdump";
  auto [bytes, direct] = makeFile(src, c.file);
  std::string path = dir_ + "/c.pcap";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  auto mine = Pcap::OpenOffline(path);
  ASSERT_TRUE(mine.has_value()) << mine.error().Message();
  EXPECT_EQ((*mine)->ReadsFileDirectly(), direct);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto theirs = Pcap::OpenOffline("", f);  // libpcap reads a stream itself
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
  ASSERT_FALSE((*theirs)->ReadsFileDirectly());
  EXPECT_EQ((*mine)->Datalink(), (*theirs)->Datalink());
  EXPECT_EQ((*mine)->Snaplen, (*theirs)->Snaplen);

  std::vector<std::string> want = run(**theirs, src, c.script);
  std::vector<std::string> got = run(**mine, src, c.script);
  ASSERT_GE(want.size(), 3u);
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
    ASSERT_EQ(got[i], want[i]) << "line " << i;
  }
}

constexpr FileCase kFormats[] = {
    {"little_micro", false, false, Damage::kNone},
    {"big_micro", true, false, Damage::kNone},
    {"little_nano", false, true, Damage::kNone},
    {"big_nano", true, true, Damage::kNone},
};

constexpr FileCase kDamages[] = {
    {"cut_in_last_header", false, false, Damage::kCutInLastHeader},
    {"cut_in_last_data", true, true, Damage::kCutInLastData},
    {"cut_in_middle", false, true, Damage::kCutInMiddle},
    {"small_snaplen", true, false, Damage::kSmallSnaplen},
    {"cut_before_snaplen", false, false, Damage::kCutBeforeSnaplen},
    {"cut_after_snaplen", true, false, Damage::kCutAfterSnaplen},
    {"huge_record", false, false, Damage::kHugeRecord},
    {"huge_record_swapped", true, true, Damage::kHugeRecord},
    {"huge_snaplen", false, false, Damage::kHugeSnaplen},
    {"zero_snaplen", true, false, Damage::kZeroSnaplen},
    {"older_version", false, false, Damage::kOlderVersion},
};

const Script kScripts[] = {
    {.name = "all"},
    {.name = "filter", .filter = true},
    {.name = "count", .count = 5},
    {.name = "filter_count", .filter = true, .count = 4100},
    {.name = "stop", .stopAt = 4097},
    {.name = "break_from_thread", .breakAt = 10},
    {.name = "throw", .throwAt = 3},
    {.name = "break_first", .breakFirst = true},
    {.name = "close_from_thread", .closeAt = 2},
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (auto source : {&crafted, &recorded}) {
    for (const FileCase& f : kFormats) {
      for (const Script& s : kScripts) out.push_back({source, f, s});
    }
    for (const FileCase& f : kDamages) {
      out.push_back({source, f, kScripts[0]});
      out.push_back({source, f, kScripts[1]});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Files, SavefileTest, ::testing::ValuesIn(cases()), caseName);

// The cooked formats of a byte-swapped file are left to libpcap, which
// rewrites parts of them; in the file's own order they are read directly.
TEST(SavefileFormat, WhichFilesAreReadDirectly) {
  struct Row {
    uint32_t magic;
    uint16_t major, minor;
    uint32_t link;
    bool bigEndian;
    bool direct;
    bool nanoseconds;
  };
  const Row rows[] = {
      {0xa1b2c3d4, 2, 4, 1, false, true, false},
      {0xa1b2c3d4, 2, 4, 1, true, true, false},
      {0xa1b23c4d, 2, 4, 1, false, true, true},
      {0xa1b23c4d, 2, 4, 0, true, true, true},
      {0xa1b2c3d4, 2, 4, 113, false, true, false},
      {0xa1b2c3d4, 2, 4, 113, true, false, false},
      {0xa1b2c3d4, 2, 4, 276, false, true, false},
      {0xa1b2c3d4, 2, 4, 276, true, false, false},
      {0xa1b2c3d4, 2, 4, 101, false, false, false},
      {0xa1b2c3d4, 2, 3, 1, false, false, false},
      {0xa1b2cd34, 2, 4, 1, false, false, false},
      {0x0a0d0d0a, 2, 4, 1, false, false, false},
      {0xa1b2c3d4, 2, 4, 0x04000001, false, false, false},
  };
  for (const Row& r : rows) {
    Bytes h;
    auto p16 = [&](uint16_t v) {
      for (int i = 0; i < 2; i++)
        h.push_back(static_cast<uint8_t>(v >> (r.bigEndian ? 8 - 8 * i : 8 * i)));
    };
    auto p32 = [&](uint32_t v) {
      for (int i = 0; i < 4; i++)
        h.push_back(static_cast<uint8_t>(v >> (r.bigEndian ? 24 - 8 * i : 8 * i)));
    };
    p32(r.magic);
    p16(r.major);
    p16(r.minor);
    p32(0);
    p32(0);
    p32(65535);
    p32(r.link);
    auto f = DirectSavefileFormat(h.data(), h.size());
    ASSERT_EQ(f.has_value(), r.direct) << std::hex << r.magic << " link " << std::dec << r.link;
    if (f) {
      EXPECT_EQ(f->swapped, r.bigEndian);
      EXPECT_EQ(f->nanoseconds, r.nanoseconds);
      EXPECT_EQ(f->linkType, static_cast<int>(r.link));
    }
    EXPECT_FALSE(DirectSavefileFormat(h.data(), h.size() - 1).has_value());
  }
}

// A pipe given by name is a stream: libpcap reads it.
TEST(SavefileFormat, NamedPipeIsLeftToLibpcap) {
  std::string dir = testutil::MakeTempDir("twa-savefile");
  std::string path = dir + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  CaptureWriter w(testutil::kLinkEthernet);
  w.Add(testutil::EthernetFrame(testutil::IpPacket(testutil::Segment{})));
  std::thread writer([&] { ASSERT_TRUE(w.WriteFile(path)); });
  auto p = Pcap::OpenOffline(path);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_FALSE((*p)->ReadsFileDirectly());
  int seen = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen, false; });
  writer.join();
  EXPECT_EQ(seen, 1);
  testutil::RemoveTree(dir);
}

// A close from inside the callback ends the loop; the file is closed once
// the loop has returned.
TEST(SavefileFormat, CloseFromTheCallback) {
  std::string dir = testutil::MakeTempDir("twa-savefile");
  CaptureWriter w(testutil::kLinkEthernet);
  for (int i = 0; i < 10; i++)
    w.Add(testutil::EthernetFrame(testutil::IpPacket(testutil::Segment{})));
  ASSERT_TRUE(w.WriteFile(dir + "/c.pcap"));
  auto p = Pcap::OpenOffline(dir + "/c.pcap");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->ReadsFileDirectly());
  int seen = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) {
    if (++seen == 3) (*p)->Close();
    return false;
  });
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE((*p)->ReadsFileDirectly());
  EXPECT_EQ((*p)->GetErr().Message(), "pcap handle is closed");
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++seen, false; });
  EXPECT_EQ(seen, 3);
  testutil::RemoveTree(dir);
}

// A file whose records after the first each fill one page: record i
// (from 1) starts at page i. Record i's bytes are all i.
Bytes pagedFile(int records) {
  CaptureWriter w(testutil::kLinkEthernet);
  for (int i = 0; i < records; i++) {
    const size_t n = (i == 0 ? 4096 - kSavefileHeaderSize : 4096) - 16;
    w.AddRaw({1700000000 + i, 0, Bytes(n, static_cast<uint8_t>(i)), static_cast<uint32_t>(n)});
  }
  return w.Serialize();
}

void writeBytes(const std::string& path, const Bytes& b, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Records as "caplen:first byte:last byte", then how reading ended.
struct Reading {
  std::vector<std::string> records;
  std::string end;
  bool operator==(const Reading&) const = default;
};

std::string recordText(const pcap_pkthdr& h, const uint8_t* data) {
  if (h.caplen == 0) return "0";
  return std::to_string(h.caplen) + ":" + std::to_string(data[0]) + ":" +
         std::to_string(data[h.caplen - 1]);
}

// libpcap reading the file as it now is.
Reading libpcapReads(const std::string& path) {
  Reading r;
  char eb[PCAP_ERRBUF_SIZE];
  pcap_t* h = pcap_open_offline(path.c_str(), eb);
  if (h == nullptr) return {{}, eb};
  pcap_pkthdr* hdr;
  const u_char* data;
  int rc;
  while ((rc = pcap_next_ex(h, &hdr, &data)) == 1) r.records.push_back(recordText(*hdr, data));
  r.end = rc == -2 ? "end" : pcap_geterr(h);
  pcap_close(h);
  return r;
}

// The reader over path; before(k, path) runs before the k-th record is read.
Reading readerReads(const std::string& path,
                    const std::function<void(size_t, const std::string&)>& before) {
  Reading r;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {{}, "cannot open"};
  uint8_t header[kSavefileHeaderSize];
  if (std::fread(header, 1, sizeof header, f) != sizeof header) return {{}, "no header"};
  auto format = DirectSavefileFormat(header, sizeof header);
  if (!format) return {{}, "not direct"};
  {
    SavefileReader reader(fileno(f), kSavefileHeaderSize, *format, 262144);
    char eb[PCAP_ERRBUF_SIZE];
    pcap_pkthdr h;
    const uint8_t* data;
    for (size_t k = 0;; k++) {
      before(k, path);
      const SavefileReader::Status st = reader.Next(&h, &data, eb);
      if (st != SavefileReader::kRecord) {
        r.end = st == SavefileReader::kEnd ? "end" : eb;
        break;
      }
      r.records.push_back(recordText(h, data));
    }
  }
  std::fclose(f);
  return r;
}

// A file cut short or grown while the reader has it open (mapped): it reads
// what libpcap reads from the file as it ends up. A cut that lands on a page
// boundary ahead of the reader is met as a fault on the missing page.
TEST(SavefileFormat, FileCutOrGrownWhileOpen) {
  std::string dir = testutil::MakeTempDir("twa-savefile");
  const std::string path = dir + "/c.pcap";
  struct Case {
    const char* name;
    size_t at;     // before this record
    long cutTo;    // the file's new size, or -1
    int appended;  // paged records added after the end, then half of one
  };
  const Case cases[] = {
      {"cut before the first record, in a header", 0, 4096 * 9 + 7, 0},
      {"cut before the first record, in a record's bytes", 0, 4096 * 9 + 100, 0},
      {"cut on a page ahead, in the stretch being read", 3, 4096 * 9, 0},
      {"cut on a page beyond the stretch being read", 3, 4096 * 200, 0},
      {"cut in a record beyond the stretch being read", 3, 4096 * 200 + 3000, 0},
      {"cut behind the reader", 20, 4096 * 9, 0},
      {"grown after the first record", 1, -1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path, pagedFile(300));
    Reading got = readerReads(path, [&](size_t k, const std::string& p) {
      if (k != c.at) return;
      if (c.cutTo >= 0) {
        ASSERT_EQ(truncate(p.c_str(), c.cutTo), 0);
      }
      if (c.appended > 0) {
        Bytes more = pagedFile(c.appended + 1);
        more.erase(more.begin(), more.begin() + static_cast<long>(kSavefileHeaderSize));
        more.resize(more.size() - 2000);
        writeBytes(p, more, true);
      }
    });
    Reading want = libpcapReads(path);
    if (c.at == 20) {
      // Records already read stay read; the file then ends where it is cut.
      ASSERT_EQ(got.records.size(), 20u);
      EXPECT_EQ(got.end, "end");
      continue;
    }
    EXPECT_EQ(got, want);
    EXPECT_LT(want.records.size(), c.appended > 0 ? 310u : 300u);
  }
  testutil::RemoveTree(dir);
}

// A large file read to its end leaves little of itself resident.
TEST(SavefileFormat, ReadPagesAreGivenBack) {
  std::string dir = testutil::MakeTempDir("twa-savefile");
  const std::string path = dir + "/c.pcap";
  writeBytes(path, pagedFile(16384));  // 64 MiB
  auto rssFileKiB = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
    }
    return 0L;
  };
  const long before = rssFileKiB();
  long most = before;
  Reading got = readerReads(path, [&](size_t k, const std::string&) {
    if (k % 256 == 0) most = std::max(most, rssFileKiB());
  });
  EXPECT_EQ(got.records.size(), 16384u);
  EXPECT_EQ(got.end, "end");
  EXPECT_LT(most - before, 16 * 1024) << "KiB of the file resident at once";
  testutil::RemoveTree(dir);
}

}  // namespace
}  // namespace twa::pcap
