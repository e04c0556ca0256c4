/*
 * Checks the log file writer: how it creates, appends to, rotates and reopens its file, and which
 * old files it lists or deletes. Each fixture test works in its own temporary directory with a
 * clock it sets through now, so backup names are predictable. A write that would push the file
 * past its size limit first renames the file to a name with a UTC minute stamp, then starts a new
 * one. The last two tests go through UseLogfile and the global logger instead, and must detach it
 * with SetSink.
 */
#include "log/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace twa::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-01-31 23:59:00 UTC plus the given seconds.
system_clock::time_point T(int sec) {
  return system_clock::time_point(std::chrono::seconds(1706745540 + sec));
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twa_logfile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/de-ravaz-uziva_17.log";
    // A fixed umask keeps the mode check independent of the caller's: 022 takes nothing from 0640,
    // while 077 would leave 0600.
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    fs::remove_all(dir);
  }
  std::unique_ptr<logFileWriter> Open(int64_t maxSize, int maxBackups) {
    // Reads the fixture's path at the time of the call, so a test may change path first. The clock
    // is set after New and reads now on every use, so tests move time by assigning to it.
    auto w = New(path, maxSize, maxBackups, true, true);
    EXPECT_TRUE(w.has_value());
    if (!w) return nullptr;
    (*w)->SetClock([this] { return now; });
    return std::move(*w);
  }
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  std::string Read(const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir, path;
  mode_t oldMask = 0;
  system_clock::time_point now = T(0);
};

// Seconds are cut off, not rounded: 23:59:59 still gives 2359, and one second later both the date
// and the month change.
TEST(BackupStamp, UtcMinute) {
  EXPECT_EQ(backupStamp(T(0)), "20240131.2359");
  EXPECT_EQ(backupStamp(T(59)), "20240131.2359");
  EXPECT_EQ(backupStamp(T(60)), "20240201.0000");
}

TEST_F(LogFileTest, NewCreatesFileWithMode0640AndAppends) {
  {
    std::ofstream(path) << "old\n";
    chmod(path.c_str(), 0600);  // an existing file keeps its bits
  }
  fs::remove(path);
  auto w = Open(0, 0);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Opts().CaptureStderr && w->Opts().CaptureStdout);  // kept, not acted on
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  ASSERT_EQ(w->Write("a\n").value_or(0), 2u);
  // Destroys the first writer, so the second opens a file that already has content and must append
  // to it.
  w.reset();
  auto w2 = Open(0, 0);
  ASSERT_EQ(w2->Write("b\n").value_or(0), 2u);
  EXPECT_EQ(Read(path), "a\nb\n");
}

TEST_F(LogFileTest, NewFailsWhenFileCannotBeOpened) {
  auto w = New(dir + "/missing/x.log", 0, 0, false, false);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("missing/x.log"), std::string::npos);
}

TEST_F(LogFileTest, SizeRotationSameMinuteGetsSuffixes) {
  auto w = Open(10, 0);
  ASSERT_TRUE(w->Write("12345678\n").has_value());  // 9 bytes
  ASSERT_TRUE(w->Write("abc\n").has_value());       // 9 + 4 > 10: rotate first
  now = T(30);
  // The live file holds only "abc" and its line end by now, so the size count must have restarted
  // at the rotation. The minute is still 23:59, which is why this backup gets .1.
  ASSERT_TRUE(w->Write("defghij\n").has_value());  // 4 + 8 > 10
  EXPECT_EQ(Names(), (std::set<std::string>{"de-ravaz-uziva_17.log",
                                            "de-ravaz-uziva_17.log.20240131.2359",
                                            "de-ravaz-uziva_17.log.20240131.2359.1"}));
  EXPECT_EQ(Read(path + ".20240131.2359"), "12345678\n");
  EXPECT_EQ(Read(path + ".20240131.2359.1"), "abc\n");
  EXPECT_EQ(Read(path), "defghij\n");
  // The next minute starts without a suffix.
  now = T(61);
  // These 11 bytes exceed the limit of 10 on their own, yet the write succeeds. The 8 bytes
  // already in the file are what gets rotated out.
  ASSERT_TRUE(w->Write("0123456789\n").has_value());
  EXPECT_TRUE(Names().count("de-ravaz-uziva_17.log.20240201.0000"));
}

// Each line is 5 bytes, exactly the limit, so every write after the first rotates. The new writer
// has no memory of the earlier backups and must find the next free number, 2, from the names on
// disk. Starting again without a suffix would overwrite "aaaa".
TEST_F(LogFileTest, RestartWithinTheMinuteContinuesNumbering) {
  {
    auto w = Open(5, 0);
    w->Write("aaaa\n");
    w->Write("bbbb\n");
    w->Write("cccc\n");
  }
  auto w = Open(5, 0);  // a new process
  w->Write("dddd\n");
  EXPECT_EQ(Read(path + ".20240131.2359"), "aaaa\n");
  EXPECT_EQ(Read(path + ".20240131.2359.1"), "bbbb\n");
  EXPECT_EQ(Read(path + ".20240131.2359.2"), "cccc\n");
  EXPECT_EQ(Read(path), "dddd\n");
}

TEST_F(LogFileTest, KeepsAtMostMaxBackupsAndDeletesOldest) {
  const int64_t kMax = 50000000;
  auto w = Open(kMax, 5);
  std::vector<std::string> made;
  for (int i = 0; i < 8; ++i) {
    now = T(60 * i);
    // A sparse file of exactly MaxSize: one more byte must rotate it.
    ASSERT_EQ(truncate(path.c_str(), kMax), 0);
    // The size was changed behind the writer's back by truncate, so this rotates only if the
    // writer looks at the file's real size. The new file then holds one byte, and the next round
    // extends it again.
    ASSERT_TRUE(w->Write("x").has_value());
    made.push_back("de-ravaz-uziva_17.log." + backupStamp(now));
    auto names = Names();
    // For example, at i = 7 the backups made in rounds 3 to 7 remain and those of rounds 0 to 2
    // are gone.
    EXPECT_LE(names.size(), 6u);  // the log file and at most 5 backups
    // The newest backups are the ones kept.
    for (int j = std::max(0, i - 4); j <= i; ++j) EXPECT_TRUE(names.count(made[j])) << made[j];
    for (int j = 0; j < i - 4; ++j) EXPECT_FALSE(names.count(made[j])) << made[j];
  }
}

TEST_F(LogFileTest, ForeignFilesAreNeitherBackupsNorDeleted) {
  const std::vector<std::string> foreign = {
      "de-ravaz-uziva_17.log.notes",         "de-ravaz-uziva_17.log.20240131.2359.x",
      "de-ravaz-uziva_17.log.2024013.12359", "de-ravaz-uziva_17.log.20240131.235",
      "de-ravaz-uziva_17.log.20240131-2359", "de-ravaz-uziva_17.log.20240131.2359.",
      "de-ravaz-uziva_17.log.20240131.2359.99999999999", "other.log.20240131.2359"};
  for (const auto& f : foreign) std::ofstream(dir + "/" + f) << "keep";
  std::ofstream(path + ".20230101.0000") << "old backup";
  // The suffix is 0 for a name without one. Near misses must not be listed, such as a wrong digit
  // count, a trailing dot or an eleven-digit suffix, because a listed file may be deleted.
  EXPECT_EQ(listBackups(path), (std::vector<backupInfo>{{"20230101.0000", 0}}));
  auto w = Open(3, 1);
  // Fills the file to exactly 3 bytes, which is still allowed; only the next write goes over.
  w->Write("abc");
  w->Write("def");  // rotates; with MaxBackups 1 the only backup goes first
  auto names = Names();
  for (const auto& f : foreign) EXPECT_TRUE(names.count(f)) << f;
  EXPECT_FALSE(names.count("de-ravaz-uziva_17.log.20230101.0000"));
  EXPECT_TRUE(names.count("de-ravaz-uziva_17.log.20240131.2359"));
}

TEST_F(LogFileTest, OldBackupsDeletedByTheirListedNames) {
  // Suffixes with leading zeros or a bare 0 are backups too; deleting one
  // must remove that very file.
  for (const char* s : {"20230101.0000.007", "20230102.0000.0", "20230104.0000", "20230105.0000"})
    std::ofstream(path + "." + s) << "b";
  // All four forms must be listed, or the oldest would escape deletion. The number alone is not
  // enough to rebuild a name: .007 and .7 have the same value, as do .0 and no suffix.
  ASSERT_EQ(listBackups(path).size(), 4u);
  auto w = Open(3, 3);
  w->Write("abc");
  w->Write("def");  // rotates: two backups stay, then the new one
  auto names = Names();
  EXPECT_FALSE(names.count("de-ravaz-uziva_17.log.20230101.0000.007"));
  EXPECT_FALSE(names.count("de-ravaz-uziva_17.log.20230102.0000.0"));
  EXPECT_TRUE(names.count("de-ravaz-uziva_17.log.20230104.0000"));
  EXPECT_TRUE(names.count("de-ravaz-uziva_17.log.20230105.0000"));
  EXPECT_TRUE(names.count("de-ravaz-uziva_17.log.20240131.2359"));
  EXPECT_EQ(listBackups(path).size(), 3u);
}

// Sorted by stamp, then by the suffix as a number, both descending. Sorted as text, .2 would come
// before .10.
TEST_F(LogFileTest, ListBackupsNewestFirst) {
  for (const char* s : {"20240131.2359", "20240131.2359.1", "20240131.2359.10", "20240131.2359.2",
                        "20240201.0000", "20231231.0101.3"})
    std::ofstream(path + "." + s) << "b";
  EXPECT_EQ(listBackups(path),
            (std::vector<backupInfo>{{"20240201.0000", 0},
                                     {"20240131.2359", 10},
                                     {"20240131.2359", 2},
                                     {"20240131.2359", 1},
                                     {"20240131.2359", 0},
                                     {"20231231.0101", 3}}));
  // A directory that cannot be listed gives an empty result, not an error.
  EXPECT_TRUE(listBackups(dir + "/nope/x.log").empty());
}

TEST_F(LogFileTest, DeletedOrMovedFileIsRecreated) {
  auto w = Open(0, 0);
  w->Write("one\n");
  // The writer's open descriptor still refers to the removed file, so the next line would be lost
  // unless the writer notices that the path no longer leads there.
  fs::remove(path);
  w->Write("two\n");
  EXPECT_EQ(Read(path), "two\n");
  fs::rename(path, path + ".moved");
  w->Write("three\n");
  EXPECT_EQ(Read(path), "three\n");
  // The line written after the rename must not reach the moved file, although the writer had that
  // one open.
  EXPECT_EQ(Read(path + ".moved"), "two\n");
}

TEST_F(LogFileTest, WriteFailsWhileThePathCannotBeOpenedAndRecovers) {
  std::string sub = dir + "/sub";
  fs::create_directory(sub);
  // Set before Open, which uses path. The file gets a directory of its own, so its parent can
  // vanish while the fixture's directory stays.
  path = sub + "/x.log";
  auto w = Open(0, 0);
  fs::remove_all(sub);
  EXPECT_FALSE(w->Write("lost\n").has_value());
  fs::create_directory(sub);
  EXPECT_TRUE(w->Write("back\n").has_value());
  // The failed line is not held back for later; only the line written after recovery is in the
  // file.
  EXPECT_EQ(Read(path), "back\n");
}

TEST_F(LogFileTest, UseLogfileSwitchesTheLoggerAndKeepsLayout) {
  // A true result means failure here, as UseLogfile returns an error value.
  EXPECT_TRUE(UseLogfile(dir + "/missing/x.log").operator bool());
  Options o;
  o.MaxSize = 1 << 20;
  ASSERT_FALSE(UseLogfile(path, &o).operator bool());
  Printf("to the file %d", 7);
  // Takes the logger off the file before it is read, and before TearDown removes the directory.
  SetSink(nullptr);
  std::string text = Read(path);
  EXPECT_NE(text.find("[INFO] pid[" + std::to_string(getpid()) + "] to the file 7\n"),
            std::string::npos)
      << text;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
}

TEST_F(LogFileTest, LinesFromManyThreadsStayWholeAcrossRotations) {
  Options o;
  o.MaxSize = 4096;
  // 0 means no limit on backups. With a limit, rotations would delete lines and the final count
  // could not match.
  o.MaxBackups = 0;
  ASSERT_FALSE(UseLogfile(path, &o).operator bool());
  const int kThreads = 4, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      // A line is around 60 bytes, so the 1200 lines overflow 4096 bytes many times and rotations
      // happen while other threads are writing.
      for (int i = 0; i < kLines; ++i) Printf("thread %d line %d end", t, i);
    });
  for (auto& t : ts) t.join();
  SetSink(nullptr);
  int lines = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string text = Read(e.path());
    // Holds for the backups and the live file alike: rotation comes before the write that would go
    // over.
    EXPECT_LE(text.size(), 4096u) << e.path();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // Each file must end with a line end, so a line split across two files fails here or in the
      // check below.
      ASSERT_NE(nl, std::string::npos);
      std::string line = text.substr(pos, nl - pos);
      EXPECT_TRUE(line.find("] thread ") != std::string::npos && line.ends_with(" end")) << line;
      ++lines;
      pos = nl + 1;
    }
  }
  // Equality catches both lines lost in a rotation and lines written twice.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace twa::log
