/*
 * Checks the text and JSON forms of a Report, and the small formatters for durations, sizes,
 * counts and unprintable bytes. Sample builds one report by hand, with no Collector involved, and
 * tests change a copy of it to reach a special case. Text is checked by searching for exact pieces
 * and measuring columns, so a change in spacing or wording shows up here. JSON is parsed back and
 * its key sets compared with those in jsonkeys.
 */
#include "report/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "report/json_keys.h"

namespace twa::report {
namespace {

using jsonkeys::KeysOf;

TEST(RenderTest, Units) {
  struct D {
    int64_t ns;
    std::string want;
  };
  // Up to a minute, three significant digits are kept, and the unit is chosen after rounding: 9996
  // ns becomes 10.0µs and not 10.00µs, and 999'600 ns rounds to 1000 µs and so moves up to 1.00ms.
  // From minutes on, two whole units are shown: 125 s is 2m05s.
  const D durations[] = {
      {0, "0ns"},
      {812, "812ns"},
      {1000, "1.00µs"},
      {9994, "9.99µs"},
      {9996, "10.0µs"},
      {153'400, "153µs"},
      {999'600, "1.00ms"},
      {1'520'000, "1.52ms"},
      {12'340'000, "12.3ms"},
      {999'700'000, "1.00s"},
      {1'520'000'000, "1.52s"},
      {59'940'000'000, "59.9s"},
      {125'000'000'000, "2m05s"},
      {7'380'000'000'000, "2h03m"},
  };
  for (const auto& d : durations) EXPECT_EQ(FormatDuration(d.ns), d.want) << d.ns;
  struct B {
    uint64_t n;
    std::string want;
  };
  // Units step by 1024. Small values keep one decimal and large ones none: 155'648 / 1024 = 152,
  // and 1'048'000 / 1024 = 1023.4 stays in KiB as 1023.
  const B bytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {155'648, "152 KiB"},
      {1'048'000, "1023 KiB"},
      {1'048'576, "1.0 MiB"},
      {5'368'709'120, "5.0 GiB"},
  };
  for (const auto& b : bytes) EXPECT_EQ(FormatBytes(b.n), b.want) << b.n;
  EXPECT_EQ(FormatCount(0), "0");
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(1000), "1,000");
  EXPECT_EQ(FormatCount(1234567), "1,234,567");
}

TEST(RenderTest, PrintableEscapesWhatCouldDriveATerminal) {
  EXPECT_EQ(Printable("user:1"), "user:1");
  // The length 9 is given because the text holds a NUL, where a plain literal would end. The
  // backslash is doubled so that a real one cannot be taken for the start of an escape.
  EXPECT_EQ(Printable(std::string("a\x1b[2Jb\x00\xff\\", 9)), "a\\x1b[2Jb\\x00\\xff\\\\");
  EXPECT_EQ(Printable("caf\xc3\xa9"), "caf\\xc3\\xa9");
}

// A report with long texts and big numbers.
Report Sample() {
  Report r;
  r.sources = {"capture.pcap"};
  r.binding = "127.0.0.1:6379";
  r.first = pcap::PacketTime(std::chrono::seconds(1700000000));
  r.last = r.first + std::chrono::milliseconds(2500);
  r.commands = 1234567;
  r.connections = 12;
  // In order: calls, timed, total, mean, p50, p99 and maximum, the times in nanoseconds. The
  // figures agree with the rest of the sample: 7 calls have no time, and the histogram adds up to
  // 1,234,560.
  r.all = {1234567, 1234560, 98'765'432'100, 80000, 50000, 2'000'000, 3'200'000'000};
  DigestRow d;
  d.id = 0x0123456789abcdef;
  d.verb = "hmset";
  d.digest =
      "hmset session:? name ? age ? field? ? field? ? another_very_long_field_name ? "
      "and_another_one ?";
  d.time = {1234567, 1234560, 98'765'432'100, 80000, 50000, 2'000'000, 3'200'000'000};
  d.replies = 1234560;
  d.replyBytes = 6172800;
  d.replyMax = 5;
  r.digests = {d};
  r.digestsByReply = {d};
  r.verbs = {{"hmset", d.time, 0, {}}};
  r.clients = {{"2001:db8:1234:5678:9abc:def0:1234:5678", 12, 1234567, 98'765'432'100}};
  r.keysByCalls = {{std::string("bin\x00key", 7), {"hmset", "get", "set", "del"}, 99, 1000}};
  r.keysByTime = r.keysByCalls;
  r.largestReplies = {
      {5, "10.0.0.1:5000", "hmset", d.digest,
       "HMSET session:42 name alice age 30 field1 x field2 y another_very_long_field_"
       "name z and_another_one w",
       true}};
  r.histogram[0] = 1000000;
  r.histogram[3] = 234560;
  r.unaccounted.untimed = 7;
  r.unaccounted.unknownCommands = 3;
  r.unaccounted.unknownByName = {{"xadd", 2}, {"zpopmin", 1}};
  return r;
}

// Counts code points by skipping UTF-8 continuation bytes (binary 10xxxxxx), so µ, ≤ and … take
// one column each though they are two or three bytes long. It holds for characters one column
// wide.
size_t Columns(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(RenderTest, TextFitsEightyColumnsAndAligns) {
  std::string text = RenderText(Sample());
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    EXPECT_LE(Columns(line), 80u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    lines.push_back(line);
  }
  // The long digest wraps under its own column; numbers end in one column.
  auto at = text.find("Digests by total time\n");
  // Stopping here if the heading is missing also keeps the loop below from running past the last
  // line.
  ASSERT_NE(at, std::string::npos);
  size_t i = 0;
  while (lines[i] != "Digests by total time") ++i;
  const std::string& head = lines[i + 1];
  const std::string& row = lines[i + 2];
  const std::string& more = lines[i + 3];
  // Compares where the header word and the number end, as the column is aligned to the right.
  EXPECT_EQ(Columns(head.substr(0, head.find("calls") + 5)),
            Columns(row.substr(0, row.find("1,234,567") + 9)));
  const size_t digestCol = Columns(head.substr(0, head.find("digest")));
  EXPECT_EQ(Columns(row.substr(0, row.find("hmset session"))), digestCol);
  EXPECT_EQ(more.find_first_not_of(' '), digestCol);
  EXPECT_NE(text.find("  from      capture.pcap\n"), std::string::npos);
  // The span keeps its fraction, but the end, at 22:13:22.5, is shown in whole seconds.
  EXPECT_NE(text.find("  span      2.50s  (2023-11-14 22:13:20 to 2023-11-14 22:13:22 UTC)\n"),
            std::string::npos);
  // 1,234,567 / 2.5 s = 493,826.8, rounded to 493,827.
  EXPECT_NE(text.find("1,234,567 on 12 connections, 493,827 commands/s"), std::string::npos);
  EXPECT_NE(text.find("bin\\x00key"), std::string::npos);
  EXPECT_NE(text.find("(xadd 2, zpopmin 1)"), std::string::npos);
  // A command kept only in part ends in an ellipsis, not in its escaped bytes.
  EXPECT_NE(text.find("and_another_one w…"), std::string::npos);
  // 0xe2 is the first byte of the ellipsis in UTF-8; it would show up here if the mark were added
  // before the escaping.
  EXPECT_EQ(text.find("\\xe2"), std::string::npos);
  EXPECT_NE(text.find("  ≤ 100µs  "), std::string::npos);
  EXPECT_NE(text.find("     > 1s  "), std::string::npos);
}

TEST(RenderTest, HiddenKeysSayWhy) {
  Report r = Sample();
  r.keysHidden = true;
  r.keysByCalls.clear();
  r.keysByTime.clear();
  std::string text = RenderText(r);
  EXPECT_NE(text.find("Hot keys: left out (-hide-keys)"), std::string::npos);
  // The sample's largest reply still holds its command, so the renderer itself has to leave it out
  // when keys are hidden.
  EXPECT_EQ(text.find("HMSET session:42"), std::string::npos);
}

TEST(RenderTest, JSONHasExactlyTheDocumentedKeys) {
  std::string text = RenderJSON(Sample());
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(KeysOf(j), jsonkeys::kTop);
  EXPECT_EQ(KeysOf(j["verbs"]["hmset"]), jsonkeys::kVerb);
  ASSERT_EQ(j["digests"].size(), 1u);
  EXPECT_EQ(KeysOf(j["digests"][0]), jsonkeys::kDigest);
  // The id is a string of 16 hex digits with its leading zero; as a number it would exceed 2^53
  // and lose digits in readers that use doubles.
  EXPECT_EQ(j["digests"][0]["id"], "0123456789abcdef");
  EXPECT_DOUBLE_EQ(j["digests"][0]["mean_us"].get<double>(), 80.0);
  EXPECT_DOUBLE_EQ(j["digests"][0]["max_us"].get<double>(), 3200000.0);
  EXPECT_DOUBLE_EQ(j["digests"][0]["reply_bytes_mean"].get<double>(), 5.0);
  EXPECT_EQ(KeysOf(j["clients"][0]), jsonkeys::kClient);
  EXPECT_EQ(KeysOf(j["keys"][0]), jsonkeys::kKey);
  // Bytes that are not UTF-8 are written as \xNN; a NUL is a JSON escape.
  EXPECT_EQ(j["keys"][0]["key"], std::string("bin\x00key", 7));
  EXPECT_EQ(j["histogram"].size(), 13u);
  EXPECT_EQ(KeysOf(j["histogram"][0]), jsonkeys::kBand);
  EXPECT_EQ(j["histogram"][0]["band"], "100us");
  EXPECT_EQ(j["histogram"][12]["band"], "inf");
  EXPECT_EQ(KeysOf(j["unaccounted"]), jsonkeys::kUnaccounted);
  EXPECT_DOUBLE_EQ(j["span_s"].get<double>(), 2.5);

  Report r = Sample();
  r.keysByCalls = {{"caf\xc3\xa9 \xff", {"get"}, 1, 1}};
  r.keysByTime = r.keysByCalls;
  // Without replies there is no mean to give, so the field stays in place as null.
  r.digests[0].replies = 0;
  auto k = nlohmann::json::parse(RenderJSON(r, false));
  // Valid UTF-8 passes unchanged, unlike in Printable; just the stray 0xff is escaped.
  EXPECT_EQ(k["keys"][0]["key"], "caf\xc3\xa9 \\xff");
  EXPECT_TRUE(k["digests"][0]["reply_bytes_mean"].is_null());
}

}  // namespace
}  // namespace twa::report

namespace twa::report {
namespace {

// Loss figures appear, each one, once any is above 0; TLS connections are
// named beside the counts.
TEST(RenderTest, LossesAndEncryptedConnections) {
  Report r = Sample();
  EXPECT_EQ(RenderText(r).find("Lost, as the agent counts it"), std::string::npos);
  // Each entry has a label for the text, a key for the JSON and a count. The zero entry must
  // appear as well once another is above 0.
  r.unaccounted.losses = {{"kernel drops", "kernel_drops", 3}, {"holes", "holes", 0}};
  r.unaccounted.encrypted = 2;
  const std::string text = RenderText(r);
  EXPECT_NE(text.find("\nLost, as the agent counts it\n  kernel drops  3\n  holes         0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("2 connections began with a TLS handshake"), std::string::npos);
  EXPECT_NE(text.find("encrypted connections (TLS)"), std::string::npos);
  auto j = nlohmann::json::parse(RenderJSON(r));
  EXPECT_EQ(j["losses"]["kernel_drops"], 3);
  EXPECT_EQ(j["losses"]["holes"], 0);
  EXPECT_EQ(j["unaccounted"]["encrypted_connections"], 2);
}

}  // namespace
}  // namespace twa::report
