// The program over crafted capture files: the golden text report, the JSON
// numbers, and the errors a person sees.
#include "report/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "redis/stream_util.h"
#include "redis/conn.h"
#include "redis/errclass.h"
#include "report/conversation.h"
#include "report/json_keys.h"

namespace twa::report {
namespace {

using redis::testing::Cmd;
using testing::Conversation;
using testing::Trace;

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the program in this process, with memory streams in place of standard output and error. The
// buffer pointers and sizes are valid only after a flush or close, so both streams are closed
// before the text is copied. The buffers then belong to the caller and must be freed.
Result Report(std::vector<std::string> args) {
  char *ob = nullptr, *eb = nullptr;
  size_t on = 0, en = 0;
  FILE* out = open_memstream(&ob, &on);
  FILE* err = open_memstream(&eb, &en);
  Result r;
  r.status = ReportMain(args, out, err);
  std::fclose(out);
  std::fclose(err);
  r.out.assign(ob, on);
  r.err.assign(eb, en);
  std::free(ob);
  std::free(eb);
  return r;
}

// A file that can't be opened reads as an empty string, so a missing golden file shows up as a
// failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at each position and the
// loop would never end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Each test gets a directory of its own, which is removed with the captures in it.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testutil::MakeTempDir("twa-report"); }
  void TearDown() override { testutil::RemoveTree(dir_); }

  // Two clients of 10.0.0.5:6379 with known times (µs after the start).
  std::string Small() {
    // Nine commands count: five of the first client, and HGETALL, DEL, GET a and GET b of the
    // second. XADD is outside the digest table and GET c has no reply. Several tests rely on this
    // 9, and the golden text on the times, so a change here reaches them all.
    std::string path = dir_ + "/small.pcap";
    Trace t;
    Conversation a(&t, "10.0.0.1", 50000, "10.0.0.5", 6379);
    a.Handshake(0);
    a.Request(1000, Cmd({"GET", "user:1"}));
    a.Reply(1150, "$5\r\nalice\r\n");
    a.Request(2000, Cmd({"SET", "user:1", "bob"}));
    a.Reply(2300, "+OK\r\n");
    a.Request(3000, Cmd({"MGET", "user:1", "user:2", "user:3"}));
    a.Reply(5500, "*3\r\n$3\r\nbob\r\n$-1\r\n$-1\r\n");
    a.Request(10000, Cmd({"GET", "user:1"}));
    a.Reply(10080, "$3\r\nbob\r\n");
    a.Request(11000, "PING\r\n");
    a.Reply(11040, "+PONG\r\n");
    a.Close(12000);

    Conversation b(&t, "10.0.0.2", 50001, "10.0.0.5", 6379);
    b.Handshake(500);
    b.Request(1500, Cmd({"HGETALL", "session:42"}));
    b.Reply(13500, "*2\r\n$4\r\ndata\r\n$4990\r\n" + std::string(4990, 'x') + "\r\n");
    b.Request(20000, Cmd({"XADD", "s", "*", "f", "v"}));
    b.Reply(20100, "$15\r\n1700000000020-0\r\n");
    b.Request(21000, Cmd({"DEL", "user:2", "user:3"}));
    b.Reply(21200, ":0\r\n");
    // Two commands in one packet, answered by one packet: both are timed from 22000 to 22600, 600
    // µs each.
    b.Request(22000, Cmd({"GET", "a"}) + Cmd({"GET", "b"}));
    b.Reply(22600, "$-1\r\n$-1\r\n");
    b.Request(30000, Cmd({"GET", "c"}));  // never answered: the capture ends
    EXPECT_TRUE(t.WriteFile(path));
    return path;
  }

  // One client: a slow KEYS, a BLPOP that waits 50 ms, error replies of
  // two classes (one split across packets), pipelined.
  std::string Mixed() {
    std::string path = dir_ + "/mixed.pcap";
    Trace t;
    Conversation a(&t, "10.0.0.1", 50000, "10.0.0.5", 6379);
    a.Handshake(0);
    a.Request(1000, Cmd({"KEYS", "session:*"}));
    a.Reply(9000, "*0\r\n");
    a.Request(10000, Cmd({"BLPOP", "jobs", "1"}));
    a.Reply(60000, "*2\r\n$4\r\njobs\r\n$1\r\n1\r\n");
    a.Request(61000, Cmd({"INCR", "jobs"}));
    a.Reply(61100,
            "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    // Three commands in one packet. Their replies come in two packets, cut inside the first error
    // line, so the error class must be counted once although its text is not whole in either
    // packet.
    a.Request(62000, Cmd({"INCR", "jobs"}) + Cmd({"BOGUS"}) + Cmd({"GET", "x"}));
    a.Reply(62300, "-WRONGTYPE Operation against a key hol");
    a.Reply(62310,
            "ding the wrong kind of value\r\n-ERR unknown command 'BOGUS'\r\n$-1\r\n");
    // XREAD with BLOCK is a wait like BLPOP, but outside the digest table, so its 10 ms must not
    // show up among the digests.
    a.Request(63000, Cmd({"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}));
    a.Reply(73000, "*-1\r\n");
    a.Close(74000);
    // A connection with no command the digest table knows.
    Conversation b(&t, "10.0.0.2", 50001, "10.0.0.5", 6379);
    b.Handshake(2000);
    b.Request(3000, Cmd({"XADD", "s", "*", "f", "v"}));
    b.Reply(3100, "$15\r\n1700000000003-0\r\n");
    EXPECT_TRUE(t.WriteFile(path));
    return path;
  }

  std::string dir_;
};

TEST_F(CliTest, GoldenText) {
  std::string file = Small();
  Result r = Report({"-binding", "10.0.0.5:6379", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The temporary directory differs from run to run, so the path is replaced before the
  // comparison.
  std::string got = Replace(r.out, file, "small.pcap");
  std::string golden = std::string(TWA_REPORT_TESTDATA) + "/small.txt";
  // With the variable set, the golden file is rewritten from this output and the comparison below
  // then matches it. The temporary stream closes at the end of its statement, so ReadFile sees the
  // complete text.
  if (std::getenv("TWA_UPDATE_GOLDEN")) {
    std::ofstream(golden) << got;
  }
  EXPECT_EQ(got, ReadFile(golden));
}

TEST_F(CliTest, JSONNumbers) {
  std::string file = Small();
  // With -top 0 the lists are not cut short, which the comparison of the whole key list below
  // needs.
  Result r = Report({"-binding", "10.0.0.5:6379", "-json", "-top", "0", file});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(jsonkeys::KeysOf(j), jsonkeys::kTop);
  EXPECT_EQ(j["commands"], 9);  // GET c: its connection ended unanswered
  EXPECT_EQ(j["connections"], 2);
  EXPECT_DOUBLE_EQ(j["span_s"].get<double>(), 0.03);  // first SYN to the last request
  auto& get = j["verbs"]["get"];
  EXPECT_EQ(get["calls"], 4);  // the unanswered one is no call
  EXPECT_DOUBLE_EQ(get["total_us"].get<double>(), 150 + 80 + 600 + 600);
  // The four times are 80, 150, 600 and 600 µs: 1430 / 4 = 357.5. Percentiles are measured times
  // and not interpolated: p50 is the second of the four, 150, where the midpoint would be 375. p99
  // is the fourth.
  EXPECT_DOUBLE_EQ(get["mean_us"].get<double>(), 357.5);
  EXPECT_DOUBLE_EQ(get["p50_us"].get<double>(), 150);
  EXPECT_DOUBLE_EQ(get["p99_us"].get<double>(), 600);
  EXPECT_DOUBLE_EQ(get["max_us"].get<double>(), 600);
  EXPECT_DOUBLE_EQ(j["verbs"]["hgetall"]["mean_us"].get<double>(), 12000);
  EXPECT_DOUBLE_EQ(j["verbs"]["mget"]["p99_us"].get<double>(), 2500);
  // An unknown command appears in no verb row, only in the unaccounted number below.
  EXPECT_FALSE(j["verbs"].contains("xadd"));
  EXPECT_EQ(j["unaccounted"]["untimed"], 0);
  EXPECT_EQ(j["unaccounted"]["unknown_commands"], 1);  // XADD: outside the digest table
  EXPECT_EQ(j["unaccounted"]["resyncs"], 0);
  EXPECT_EQ(j["unaccounted"]["unmeasured_replies"], 1);  // GET c

  // The first digest is the slowest in all: HGETALL.
  EXPECT_EQ(j["digests"][0]["digest"], "hgetall session:?");
  EXPECT_EQ(j["digests"][0]["verb"], "hgetall");
  EXPECT_EQ(j["digests"][0]["id"].get<std::string>().size(), 16u);

  std::map<std::string, int> calls;
  // A command counts once for each key it names: MGET adds a call to three keys and DEL to two.
  // PING has no key, and the unanswered GET c leaves no row for c.
  for (const auto& k : j["keys"]) calls[k["key"]] = k["calls"];
  EXPECT_EQ(calls, (std::map<std::string, int>{{"user:1", 4},
                                               {"user:2", 2},
                                               {"user:3", 2},
                                               {"session:42", 1},
                                               {"a", 1},
                                               {"b", 1}}));
  for (const auto& k : j["keys"]) {
    if (k["key"] == "user:1") {
      // Verbs stand in the order of their first use, each once though GET came twice; the array
      // comparison depends on that order.
      EXPECT_EQ(k["verbs"], nlohmann::json({"get", "set", "mget"}));
      // MGET's 2500 µs go in full to each of its keys and are not divided by three, so the totals
      // of the keys can add up to more than the time of the commands.
      EXPECT_DOUBLE_EQ(k["total_us"].get<double>(), 150 + 300 + 2500 + 80);
    }
  }
  std::map<std::string, int> bands;
  // A band is named by its upper edge: 80 µs falls in "100us", 150 µs in "500us". The five counts
  // make 9, the number of commands. A band missing from the report reads as 0 from the map and
  // fails its check.
  for (const auto& b : j["histogram"]) bands[b["band"]] = b["count"];
  EXPECT_EQ(bands["100us"], 2);    // 80 µs (GET), 40 µs (PING)
  EXPECT_EQ(bands["500us"], 3);    // 150, 300, 200
  EXPECT_EQ(bands["1000us"], 2);   // the pipelined pair, 600 each
  EXPECT_EQ(bands["5000us"], 1);   // 2.5 ms
  EXPECT_EQ(bands["20000us"], 1);  // 12 ms
}

TEST_F(CliTest, CraftedTimesAndSequenceJumps) {
  std::string path = dir_ + "/crafted.pcap";
  Trace t;
  Conversation a(&t, "10.0.0.1", 50000, "10.0.0.5", 6379);
  a.Handshake(0);
  // 24 replies 14 years after their requests: the sum of their times
  // passes what 64-bit nanoseconds hold.
  const int64_t far = 440'000'000LL * 1'000'000;
  for (int i = 0; i < 24; ++i) a.Request(1000 + i, Cmd({"GET", "k"}));
  for (int i = 0; i < 24; ++i) a.Reply(far + i, "$1\r\nv\r\n");
  // Then jumps of nearly 2^30 in the client's sequence numbers, each with a
  // command behind it: other byte streams, not gigabytes lost to holes.
  for (int i = 0; i < 50; ++i) {
    // 0x3FFFFFE0 is 2^30 - 32. Taken as holes, fifty such jumps would report about 54 GB lost,
    // against the limit of 1 MiB checked below.
    a.Skip(0x3FFFFFE0u);
    a.Request(far + 1000 + 10 * i, Cmd({"SET", "k", "v"}));
  }
  ASSERT_TRUE(t.WriteFile(path));
  Result r = Report({"-binding", "10.0.0.5:6379", "-json", path});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  auto& get = j["verbs"]["get"];
  EXPECT_EQ(get["calls"], 24);
  EXPECT_GT(get["total_us"].get<double>(), 9e15) << r.out;  // saturated, not wrapped
  EXPECT_GT(get["mean_us"].get<double>(), 0);
  EXPECT_LT(j["unaccounted"]["hole_bytes"].get<uint64_t>(), 1u << 20);
}

TEST_F(CliTest, AnyAddressTakesTheServersOfThePort) {
  std::string file = Small();
  // The first two name the port without a certain address. The third is a list whose second
  // address has no packets in the capture, which must not fail the run.
  for (std::string b : {":6379", "0.0.0.0:6379", "10.0.0.5:6379,10.0.0.9:6379"}) {
    SCOPED_TRACE(b);
    Result r = Report({"-binding", b, "-json", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["commands"], 9);
  }
}

TEST_F(CliTest, HiddenKeysLeaveNoKeyText) {
  std::string file = Small();
  // Text and JSON are written in different forms, so both are searched for the keys.
  for (bool json : {false, true}) {
    std::vector<std::string> args{"-hide-keys", "-binding", "10.0.0.5:6379", file};
    // The flag goes in front because the last argument is the file.
    if (json) args.insert(args.begin(), "-json");
    Result r = Report(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("session:42"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("user:1"), std::string::npos);
  }
}

// Status 1 means that the input or binding could not be used, status 2 that the command line
// itself was wrong; the latter must also print the usage. Standard output stays empty in each
// case, so a program reading the report never gets half of one.
TEST_F(CliTest, Errors) {
  std::string file = Small();
  std::string notCapture = dir_ + "/notes.txt";
  std::ofstream(notCapture) << "hello, not a capture\n";
  std::string other = dir_ + "/other.pcap";
  {
    Trace t;
    Conversation a(&t, "127.0.0.1", 40000, "127.0.0.1", 6380);
    a.Handshake(0);
    a.Request(100, Cmd({"PING"}));
    // This connection has a handshake and no command, yet its port is expected in the message:
    // ports are taken from packets, not from parsed requests. The clients' ports 40000 and 40001
    // are not listed.
    Conversation b(&t, "127.0.0.1", 40001, "127.0.0.1", 26379);
    b.Handshake(200);
    ASSERT_TRUE(t.WriteFile(other));
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error
  };
  const Case cases[] = {
      {{"-binding", "127.0.0.1:6379", dir_ + "/missing.pcap"},
       1,
       "de-ravaz-uziva-report: cannot read " + dir_ + "/missing.pcap: No such file or directory"},
      {{"-binding", "127.0.0.1:6379", notCapture},
       1,
       "de-ravaz-uziva-report: " + notCapture + " is not a capture file (unknown file format)"},
      {{"-binding", "127.0.0.1:6379", other},
       1,
       "de-ravaz-uziva-report: no packets to or from 127.0.0.1:6379 in " + other +
           "; ports seen: 6380, 26379"},
      {{"-binding", "nonsense", file}, 1, "de-ravaz-uziva-report: invalid binding \"nonsense\""},
      {{"-binding", "10.0.0.5:6379"},
       2,
       "de-ravaz-uziva-report: no capture file given (or -device for a live capture)"},
      {{"-device", "lo", file},
       2,
       "de-ravaz-uziva-report: give capture files or -device, not both"},
      {{"-digest-mode", "fancy", file}, 2, "de-ravaz-uziva-report: unknown -digest-mode \"fancy\""},
      {{"-top", "-1", file}, 2, "de-ravaz-uziva-report: -top must not be negative"},
      {{"-duration", "5s", file},
       2,
       "de-ravaz-uziva-report: -duration is for a live capture (-device)"},
      {{"-frobnicate", file}, 2, "flag provided but not defined: -frobnicate"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    Result r = Report(c.args);
    EXPECT_EQ(r.status, c.status);
    // Without a line break, find returns npos and substr takes the whole text, so a message that
    // lacks one is still compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(r.out, "");
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: de-ravaz-uziva-report"), std::string::npos);
    }
  }
}

TEST_F(CliTest, FilesAfterFlagsAndFlagsAfterFiles) {
  std::string file = Small();
  std::string other = dir_ + "/other.pcap";
  {
    Trace t;
    Conversation a(&t, "127.0.0.1", 40000, "127.0.0.1", 6380);
    a.Handshake(0);
    ASSERT_TRUE(t.WriteFile(other));
  }
  // A file without the binding's traffic beside one with it: a warning, and the report.
  Result r = Report({file, "-binding", "10.0.0.5:6379", other, "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning goes to standard error, so the JSON on standard output stays whole.
  EXPECT_EQ(r.err, "de-ravaz-uziva-report: warning: no packets to or from 10.0.0.5:6379 in " +
                       other + "; ports seen: 6380\n");
  EXPECT_EQ(nlohmann::json::parse(r.out)["commands"], 9);
  // The same file twice counts twice.
  r = Report({"-binding", "10.0.0.5:6379", "-json", file, file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["commands"], 18);
}

TEST_F(CliTest, Help) {
  Result r = Report({"-h"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start of the text, so this tests the prefix.
  EXPECT_EQ(r.out.rfind("usage: de-ravaz-uziva-report -binding", 0), 0u);
  for (const char* f :
       {"-binding", "-json", "-top", "-digest-mode", "-hide-keys", "-device", "-duration"}) {
    size_t at = r.out.find(std::string("\n  ") + f);
    ASSERT_NE(at, std::string::npos) << f;
    // The 3 skips the line break and two blanks before the flag. The character behind the name
    // must end it, so a longer flag with the same beginning doesn't pass for this one.
    char next = r.out[at + 3 + std::string(f).size()];
    EXPECT_TRUE(next == ' ' || next == '\n') << f;
  }
}

TEST_F(CliTest, SlowestBlockingAndErrors) {
  std::string file = Mixed();
  Result text = Report({"-binding", "10.0.0.5:6379", file});
  ASSERT_EQ(text.status, 0) << text.err;
  std::string got = Replace(text.out, file, "mixed.pcap");
  std::string golden = std::string(TWA_REPORT_TESTDATA) + "/mixed.txt";
  if (std::getenv("TWA_UPDATE_GOLDEN")) {
    std::ofstream(golden) << got;
  }
  EXPECT_EQ(got, ReadFile(golden));
  Result r = Report({"-binding", "10.0.0.5:6379", "-json", "-top", "0", file});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(jsonkeys::KeysOf(j), jsonkeys::kTop);
  // The five are KEYS, BLPOP, two INCR and GET.
  EXPECT_EQ(j["commands"], 5);  // BOGUS, XREAD and XADD are outside the digest table
  EXPECT_EQ(j["connections"], 2);
  // The second client sent only an XADD, so its connection is counted but it gets no client row.
  ASSERT_EQ(j["clients"].size(), 1u);
  // The waits are apart: not in the digests, the totals or the slowest.
  ASSERT_EQ(j["blocking"].size(), 1u);
  EXPECT_EQ(j["blocking"][0]["verb"], "blpop");
  // From the request at 10000 to the reply at 60000.
  EXPECT_DOUBLE_EQ(j["blocking"][0]["max_us"].get<double>(), 50000);
  for (const auto& d : j["digests"]) {
    EXPECT_NE(d["verb"], "blpop");
    EXPECT_NE(d["verb"], "xread");
  }
  // The verb row keeps the call but none of its waiting time, so one BLPOP can't outweigh the
  // commands that did work.
  EXPECT_DOUBLE_EQ(j["verbs"]["blpop"]["total_us"].get<double>(), 0);
  EXPECT_EQ(j["verbs"]["blpop"]["calls"], 1);
  EXPECT_DOUBLE_EQ(j["verbs"]["keys"]["total_us"].get<double>(), 8000);
  EXPECT_EQ(j["unaccounted"]["untimed"], 0);
  // The five known commands without the BLPOP.
  ASSERT_EQ(j["slowest"].size(), 4u);
  EXPECT_EQ(jsonkeys::KeysOf(j["slowest"][0]), jsonkeys::kSlow);
  // The slowest list shows the command with its key as sent, and the time of the request, 1000 µs
  // after the start.
  EXPECT_EQ(j["slowest"][0]["command"], "KEYS session:*");
  EXPECT_DOUBLE_EQ(j["slowest"][0]["time_us"].get<double>(), 8000);
  EXPECT_EQ(j["slowest"][0]["client"], "10.0.0.1:50000");
  EXPECT_EQ(j["slowest"][0]["at"], "2023-11-14T22:13:20.001000Z");
  // Errors: per class, per verb and per digest; the split one counts too.
  // ERR answers BOGUS, outside the digest table: in the totals only.
  EXPECT_EQ(j["errors"], 3);
  EXPECT_EQ(j["errors_by_class"], nlohmann::json({{"WRONGTYPE", 2}, {"ERR", 1}}));
  EXPECT_EQ(j["verbs"]["incr"]["errors"], 2);
  EXPECT_EQ(j["verbs"]["get"]["errors"], 0);
  EXPECT_EQ(jsonkeys::KeysOf(j["largest_replies"][0]), jsonkeys::kLargeReply);
  // Failing digests are ranked apart: INCR is not among the top by time.
  Result top1 = Report({"-binding", "10.0.0.5:6379", "-json", "-top", "1", file});
  auto k = nlohmann::json::parse(top1.out);
  ASSERT_EQ(k["digests"].size(), 1u);
  EXPECT_EQ(k["digests"][0]["verb"], "keys");
  ASSERT_EQ(k["errors_by_digest"].size(), 1u);
  EXPECT_EQ(k["errors_by_digest"][0]["digest"], "incr jobs");
  EXPECT_EQ(k["errors_by_digest"][0]["errors_by_class"], nlohmann::json({{"WRONGTYPE", 2}}));
  EXPECT_EQ(j["start"], "2023-11-14T22:13:20.000000Z");
  // The first 23 characters end with the milliseconds; the microseconds of the last packet are
  // left open.
  EXPECT_EQ(j["end"].get<std::string>().substr(0, 23), "2023-11-14T22:13:20.074");

}

TEST_F(CliTest, TimelineRows) {
  std::string file = Mixed();
  // At 20 ms a row, a command goes to the row of its request: 62 ms falls in row 3, and the BLPOP
  // stays in row 0 although its reply comes at 60 ms.
  Result r = Report({"-binding", "10.0.0.5:6379", "-json", "-interval", "20ms", file});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_DOUBLE_EQ(j["interval_s"].get<double>(), 0.02);
  // Commands at 1, 10, 61, 62 ms: rows from 0 to 60 ms, the empty one included.
  const auto& tl = j["timeline"];
  ASSERT_EQ(tl.size(), 4u);
  EXPECT_EQ(tl[0]["start"], "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ(tl[0]["commands"], 2);  // KEYS and the BLPOP
  // Two commands in 0.02 s are 100 per second.
  EXPECT_DOUBLE_EQ(tl[0]["commands_per_s"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(tl[0]["max_us"].get<double>(), 8000);  // the BLPOP's wait is not in it
  EXPECT_EQ(tl[0]["errors"], 0);
  EXPECT_EQ(tl[1]["commands"], 0);
  // A row without commands has no times: null in JSON and "-" in the text, so that it can't be
  // read as 0 µs.
  EXPECT_TRUE(tl[1]["p99_us"].is_null());
  EXPECT_EQ(tl[3]["commands"], 3);
  // The two WRONGTYPE replies; the ERR for BOGUS is left out, as that command is not in the table.
  EXPECT_EQ(tl[3]["errors"], 2);
  // The row's times are 100, 300 and 300 µs. The pipelined commands are timed to the first reply
  // packet at 62300, even the GET, whose reply lies in the packet 10 µs later.
  EXPECT_DOUBLE_EQ(tl[3]["p50_us"].get<double>(), 300);
  EXPECT_DOUBLE_EQ(tl[3]["max_us"].get<double>(), 300);

  Result text = Report({"-binding", "10.0.0.5:6379", "-interval", "20ms", file});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Timeline (every 20.0ms; blocking commands in cmd/s only)\n"
                          "  UTC                 cmd/s       p50       p99       max    errors"
                          "      lost\n"
                          "  22:13:20.000          100    8.00ms    8.00ms    8.00ms         0"
                          "         0\n"
                          "  22:13:20.020            0         -         -         -         0"
                          "         0\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(Report({"-binding", "10.0.0.5:6379", "-interval", "-1s", file}).status, 2);
}

// For most verbs here the name decides, but xread and xreadgroup wait only with a BLOCK option. It
// is matched in either case and must stand before STREAMS, since the words behind that are stream
// names and ids.
TEST(ClassifyTest, BlockingCommandsAndErrorClasses) {
  struct Case {
    std::string_view verb;
    std::vector<std::string_view> args;
    bool blocking;
  };
  const Case cases[] = {
      {"blpop", {"q", "0"}, true},
      {"bzpopmin", {"z", "1"}, true},
      {"wait", {"1", "0"}, true},
      {"lpop", {"q"}, false},
      {"xread", {"COUNT", "1", "block", "0", "STREAMS", "s", "$"}, true},
      {"xread", {"STREAMS", "block", "0"}, false},  // a stream named "block"
      {"xreadgroup", {"GROUP", "g", "c", "STREAMS", "s", ">"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(redis::IsBlocking(c.verb, c.args), c.blocking) << c.verb;
  // The class is the first word of the error text, given without its leading '-'. "ERR" alone is
  // enough, while "Error:" is not in capitals and falls under "other", as does an empty text.
  EXPECT_EQ(redis::ErrorClassName(redis::ErrorClassOf("WRONGTYPE Operation")), "WRONGTYPE");
  EXPECT_EQ(redis::ErrorClassName(redis::ErrorClassOf("MOVED 3999 127.0.0.1:6381")), "MOVED");
  EXPECT_EQ(redis::ErrorClassName(redis::ErrorClassOf("ERR")), "ERR");
  EXPECT_EQ(redis::ErrorClassName(redis::ErrorClassOf("Error: something")), "other");
  EXPECT_EQ(redis::ErrorClassName(redis::ErrorClassOf("")), "other");
}

}  // namespace
}  // namespace twa::report
