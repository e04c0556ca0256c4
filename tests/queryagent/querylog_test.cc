/*
 * Checks the query log from three sides: how a time is printed, how one CSV field is quoted, and
 * how whole rows reach the disk. The disk tests write events through the process-wide log or
 * through a QueryLog of their own, then compare the file's size or have Python parse it, so the
 * quoting is judged by an independent reader. The log is shared by the process, so a test that
 * opens it closes it again before it ends. Printed times depend on the TZ variable, which is also
 * process-wide and is set only for the life of a guard object.
 */
#include "queryagent/querylog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "dbagent/test_event.h"
#include "testutil/capture_writer.h"

namespace twa::queryagent {
namespace {

using testing::TestEvent;
using namespace std::chrono;

std::string ReadAll(const std::string& path) {
  // A path that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Hex(std::string_view s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the index in range: 0xff gives 15 and 15, while a negative char would
  // shift to a negative index.
  for (unsigned char c : s) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// The rows as Python's csv module reads them: one line per row, its fields'
// bytes in hexadecimal separated by blanks.
std::vector<std::string> PythonRows(const std::string& path) {
  std::string out = path + ".rows";
  // Latin-1 maps each byte to one character and back, so bytes that are not valid UTF-8 survive.
  // The empty newline argument leaves CR and LF to the csv module, and "-" keeps an empty field
  // visible.
  std::string cmd =
      "python3 -c 'import csv,sys\n"
      "with open(sys.argv[1], newline=\"\", encoding=\"latin-1\") as f:\n"
      "  for row in csv.reader(f):\n"
      "    print(\" \".join(x.encode(\"latin-1\").hex() or \"-\" for x in row))' " +
      path + " > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> rows;
  std::istringstream in(ReadAll(out));
  std::string line;
  while (std::getline(in, line)) rows.push_back(line);
  return rows;
}

// Sets the zone for a scope and puts the former one back. Nested guards unwind in reverse, so the
// inner one restores the outer one's zone. Each change is followed by tzset, because the C library
// may otherwise go on using the zone it has loaded.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

redis::WallTime At(int64_t unix, int64_t ns = 0) {
  return redis::WallTime(seconds(unix)) + nanoseconds(ns);
}

TEST(QueryLog, TimeInTheLocalZone) {
  ZoneGuard tz("Europe/Berlin");
  // 22:59:07 UTC is 23:59:07 in Berlin in winter. Trailing zeros of the fraction are dropped, so
  // 500'000'000 ns prints as .5, and a whole second has no point.
  EXPECT_EQ(LocalTimeString(At(1706741947, 500'000'000)), "2024-01-31 23:59:07.5 +0100 CET");
  EXPECT_EQ(LocalTimeString(At(1719835200)), "2024-07-01 14:00:00 +0200 CEST");
  EXPECT_EQ(LocalTimeString(At(1719835200, 123'456'789)),
            "2024-07-01 14:00:00.123456789 +0200 CEST");
  EXPECT_EQ(LocalTimeString(At(1719835200, 100)), "2024-07-01 14:00:00.0000001 +0200 CEST");
  ZoneGuard ny("America/New_York");
  EXPECT_EQ(LocalTimeString(At(1706741947)), "2024-01-31 17:59:07 -0500 EST");
}

TEST(QueryLog, QuotingRule) {
  // Leading white space forces quotes, also as UTF-8 U+00A0 or U+3000, but trailing or inner
  // blanks do not. A backslash and dot are quoted only when they are the entire field.
  struct Case {
    std::string field, written;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"l1\nl2", "\"l1\nl2\""},
      {"cr\rx", "\"cr\rx\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\xe3\x80\x80wide", "\"\xe3\x80\x80wide\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\xff\x01 bin", "\xff\x01 bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(CSVRow({"t", c.field}), "t," + c.written + "\n");
  }
}

// Rows written through the process-wide log and flushed by the flusher read
// back with Python's csv module field by field.
TEST(QueryLog, RoundTripThroughPythonCsv) {
  ZoneGuard tz("UTC");
  std::string dir = testutil::MakeTempDir("twa-querylog");
  std::string path = dir + "/q.csv";
  ASSERT_FALSE(OpenQueryLog(path, 1 << 20));
  ASSERT_TRUE(QueryLogOpen());
  // Digest and text of each row. The binary text is given its length, 9, because it holds a NUL
  // that would otherwise end it early.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"get k", "GET k"},
      {"set a,b ?", "SET \"a,b\" \"v,w\""},
      {"echo \"q\"", "ECHO \"\"\"\""},
      {"set k ?", "SET k \"line1\nline2\r\nline3\r\""},
      {" get k", "  GET k"},
      {"get \xff?", std::string("GET \xff\x00\x01\x7f\x80", 9)},
      {"\\.", "\\."},
      {"get \"\"", ""},
  };
  std::vector<TestEvent> evs;
  for (size_t i = 0; i < rows.size(); ++i) {
    TestEvent e;
    // Near the top of the unsigned range, so an identifier printed as signed would come out
    // negative.
    e.id = 0xFFFFFFFFFFFFFF00ULL + i;
    e.digest = rows[i].first;
    e.text = rows[i].second;
    e.timestamp = At(1706741947, static_cast<int64_t>(i) * 250'000'000);
    evs.push_back(e);
    ASSERT_FALSE(WriteQueryLog(e));
  }
  // Buffered until a tick.
  EXPECT_EQ(ReadAll(path), "");
  TickChan ticks(1);
  std::thread flusher([&] { QueryLogFlusher(ticks); });
  ticks.Send(system_clock::now());
  // Waits at most about ten seconds for the flusher to write. Closing the ticks afterwards is what
  // lets the join return.
  for (int i = 0; i < 1000 && ReadAll(path).empty(); ++i) std::this_thread::sleep_for(10ms);
  ticks.Close();
  flusher.join();
  auto got = PythonRows(path);
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto field = [](std::string_view s) { return s.empty() ? std::string("-") : Hex(s); };
    // Column order: time, identifier, digest, text.
    std::string want = Hex(LocalTimeString(evs[i].timestamp)) + " " +
                       Hex(std::to_string(evs[i].id)) + " " + field(rows[i].first) + " " +
                       field(rows[i].second);
    EXPECT_EQ(got[i], want);
  }
  EXPECT_EQ(LocalTimeString(evs[1].timestamp), "2024-01-31 22:59:07.25 +0000 UTC");
  ASSERT_FALSE(CloseQueryLog());
  EXPECT_FALSE(QueryLogOpen());
  EXPECT_FALSE(WriteQueryLog(evs[0]));  // no log: nothing to do

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Appended to, never truncated.
  ASSERT_FALSE(OpenQueryLog(path, 0));
  ASSERT_FALSE(WriteQueryLog(evs[0]));
  ASSERT_FALSE(CloseQueryLog());
  EXPECT_EQ(PythonRows(path).size(), rows.size() + 1);
  testutil::RemoveTree(dir);
}

TEST(QueryLog, SmallBufferAndLongRows) {
  std::string dir = testutil::MakeTempDir("twa-querylog");
  std::string path = dir + "/q.csv";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0640);
  ASSERT_GE(fd, 0);
  QueryLog log(fd, path, -5);  // below 1: 4096
  TestEvent e;
  // Two such rows exceed 4096 bytes, one does not.
  e.text = std::string(3000, 'a');
  ASSERT_FALSE(log.Write(e));
  EXPECT_EQ(ReadAll(path).size(), 0u);
  // The second row does not fit: the first is written out.
  ASSERT_FALSE(log.Write(e));
  size_t one = ReadAll(path).size();
  EXPECT_GT(one, 3000u);
  // A row longer than the buffer goes straight to the file.
  e.text = std::string(5000, 'b');
  ASSERT_FALSE(log.Write(e));
  EXPECT_GT(ReadAll(path).size(), one + one + 5000);
  ASSERT_FALSE(log.Close());
  EXPECT_EQ(PythonRows(path).size(), 3u);
  testutil::RemoveTree(dir);
}

TEST(QueryLog, OpenFailure) {
  Error err = OpenQueryLog("/nonexistent-dir/q.csv", 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open /nonexistent-dir/q.csv: No such file or directory");
  EXPECT_FALSE(QueryLogOpen());
}

}  // namespace
}  // namespace twa::queryagent
