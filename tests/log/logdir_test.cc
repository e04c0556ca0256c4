/*
 * Tests the creation of the log directory and the path of fatal lines to both the log file and
 * standard error. Each test works in its own temporary directory, made by SetUp and removed with
 * its contents by TearDown. The logging test runs its statements in child processes, because a
 * fatal line ends the process; the parent then reads the file the child left behind.
 */
#include "log/logdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log/log.h"

namespace twa::log {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/twa-logdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  static unsigned modeOf(const fs::path& p) {
    struct stat st;
    // The mask keeps the permission, setuid, setgid and sticky bits. A failed stat gives 0, which
    // matches none of the modes expected below.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  fs::path root_;
};

TEST_F(LogDirTest, MissingDirectoriesAreMade0750WhateverTheUmask) {
  // A plain mkdir with 0750 would come out as 0700 under umask 077, so that round fails unless the
  // umask is overcome.
  for (mode_t mask : {022, 077, 0}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    const fs::path dir = root_ / ("u" + std::to_string(mask)) / "a" / "b";
    EXPECT_FALSE(MakeLogDir(dir.string() + "/"));
    ::umask(old);
    // Walks up from b over a to the u directory, since every level created must have the mode, and
    // stops before root_, which mkdtemp made.
    for (fs::path p = dir; p != root_; p = p.parent_path()) EXPECT_EQ(modeOf(p), 0750u) << p;
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

TEST_F(LogDirTest, ExistingDirectoryIsLeftAlone) {
  // 0755 differs from the 0750 given to new directories, so an unwanted mode change would show.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  EXPECT_FALSE(MakeLogDir(root_.string()));
  EXPECT_EQ(modeOf(root_), 0755u);
  EXPECT_FALSE(MakeLogDir(""));
}

TEST_F(LogDirTest, SomethingElseInTheWayIsAnError) {
  const fs::path file = root_ / "file";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // cases run.
  std::ofstream(file) << "x";
  struct Case {
    fs::path dir;
    std::string want;
  } cases[] = {
      {file, "log directory " + file.string() + ": not a directory"},
      {file / "sub",
       "cannot create the log directory " + (file / "sub").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Error e = MakeLogDir(c.dir.string());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want);
  }
}

// A fatal line reaches standard error as well as the log file; other lines
// stay in the file.
TEST_F(LogDirTest, FatalLineAlsoReachesStandardErrorWhenLoggingToAFile) {
  const std::string path = (root_ / "agent.log").string();
  // The level and log file are set in the child only. Status 1 has to come from Fatalf, as 98
  // would mean the log file could not be opened.
  EXPECT_EXIT(
      {
        SetLevel(INFO);
        if (UseLogfile(path)) _exit(98);
        Printf("quiet line");
        Fatalf("loud line %d", 1);
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr("[FATAL] pid["), HasSubstr("] loud line 1\n"), Not(HasSubstr("quiet"))));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, AllOf(HasSubstr("[INFO] pid["), HasSubstr("] quiet line\n"),
                          HasSubstr("] loud line 1\n")));
  // OutputFatal writes the line but leaves ending the process to its caller, hence status 9. As
  // _exit flushes no stdio buffers, the text must already be out by then.
  EXPECT_EXIT(
      {
        if (UseLogfile(path)) _exit(98);
        internal::OutputFatal("[FATAL] pid[1] with its own status");
        _exit(9);
      },
      ::testing::ExitedWithCode(9), HasSubstr("[FATAL] pid[1] with its own status\n"));
}

}  // namespace
}  // namespace twa::log
