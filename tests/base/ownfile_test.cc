// Opening files below checked directories without following links: what a
// root process may create or append to beside other users.
#include "base/ownfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace twa {
namespace {

class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twa_ownfile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(OwnFileTest, DirectoryOwnerAndMode) {
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string why;  // "" when accepted
  } cases[] = {
      {0, 0755, ""},
      {geteuid(), 0700, ""},
      {0, 0775, "directory /d may be written by other users (mode 0775)"},
      {0, 0757, "directory /d may be written by other users (mode 0757)"},
      {0, 01777, "directory /d may be written by other users (mode 1777)"},
      {65534, 0755, geteuid() == 65534 ? "" : "directory /d is owned by uid 65534, not by root or the agent's user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(OwnDirProblem("/d", c.owner, S_IFDIR | c.mode), c.why);
  }
}

TEST_F(OwnFileTest, OpensOnlyRegularFilesInCheckedDirectories) {
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  const std::string file = dir + "/log";
  // Created with the mode asked, appended to the second time.
  auto f = OpenOwnFile(file, O_WRONLY | O_CREAT | O_APPEND, 0640);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_EQ(write(*f, "a", 1), 1);
  close(*f);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~0022 & 0777);

  // A link in the file's place: refused, its target never created.
  const std::string target = dir + "/target";
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
  auto l = OpenOwnFile(dir + "/link", O_WRONLY | O_CREAT | O_APPEND, 0640);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(), "open " + dir + "/link: is a symbolic link");
  EXPECT_NE(access(target.c_str(), F_OK), 0);

  // A FIFO or a directory in its place: refused without waiting.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  auto p = OpenOwnFile(dir + "/fifo", O_RDWR | O_CREAT | O_APPEND, 0640);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "open " + dir + "/fifo: not a regular file");

  // The directory as a link, or one others may write.
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink(sub.c_str(), (dir + "/sublink").c_str()), 0);
  auto viaLink = OpenOwnFile(dir + "/sublink/x", O_WRONLY | O_CREAT, 0640);
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_EQ(viaLink.error().Message(), "directory " + dir + "/sublink is a symbolic link");
  ASSERT_EQ(chmod(sub.c_str(), 01777), 0);
  auto open = OpenOwnFile(sub + "/x", O_WRONLY | O_CREAT, 0640);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Message(), "directory " + sub + " may be written by other users (mode 1777)");
  EXPECT_NE(access((sub + "/x").c_str(), F_OK), 0);

  // A missing directory names the file.
  auto missing = OpenOwnFile(dir + "/none/x.log", O_WRONLY | O_CREAT, 0640);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir + "/none/x.log: No such file or directory");
}

TEST_F(OwnFileTest, MakeDirAllMakesPrivateDirectories) {
  const mode_t old = umask(0);
  const std::string deep = dir + "/a/b/c";
  EXPECT_FALSE(MakeDirAll(deep, 0750));
  umask(old);
  for (const std::string& d : {dir + "/a", dir + "/a/b", deep}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
  }
  EXPECT_FALSE(MakeDirAll(deep, 0750));  // already there
  ASSERT_GE(::open((dir + "/plain").c_str(), O_CREAT | O_WRONLY, 0600), 0);
  EXPECT_EQ(MakeDirAll(dir + "/plain/x", 0750).Message(), "mkdir " + dir + "/plain: not a directory");
}

}  // namespace
}  // namespace twa
