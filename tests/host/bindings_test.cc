/*
 * Checks how ParseBindings turns a bare address list, or one wrapped as ns@(...), into a bind list
 * and a namespace, and that one bad part leaves no result at all. A table covers literal
 * addresses, with and without resolving, and two more tests go through the system resolver. The
 * last of them needs root and does its lookup in a forked child, so the test process keeps its own
 * network.
 */
#include "host/bindings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace twa::host {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseBindings, Table) {
  struct Case {
    const char* text;
    bool resolve;
    bool ok;
    Strings bind;
    const char* ns;
  } cases[] = {
      {"ns@(10.0.0.1:6379)", true, true, {"10.0.0.1:6379"}, "ns"},
      {"ns@(10.0.0.2:6379,10.0.0.1:6379)", false, true, {"10.0.0.2:6379", "10.0.0.1:6379"}, "ns"},
      {"ns@10.0.0.1:6379", true, false, {}, ""},
      {"@(10.0.0.1:6379)", true, false, {}, ""},
      {"ns@()", true, false, {}, ""},
      {"ns@(10.0.0.1:6379", true, false, {}, ""},
      {"ns@(a)@(10.0.0.1:6379)", true, false, {}, ""},
      // Sorted only when resolving.
      {"10.0.0.2:6379,10.0.0.1:6379", true, true, {"10.0.0.1:6379", "10.0.0.2:6379"}, ""},
      {"10.0.0.2:6379,10.0.0.1:6379", false, true, {"10.0.0.2:6379", "10.0.0.1:6379"}, ""},
      // IPv6, written every way the bind parser takes.
      {"[::1]:6379", true, true, {"[::1]:6379"}, ""},
      {"::1:6379", false, true, {"[::1]:6379"}, ""},
      {"[::]:6379,0.0.0.0:6379", true, true, {"0.0.0.0:6379", "[::]:6379"}, ""},
      {"0:6379", false, true, {"[::]:6379"}, ""},
      {"[::ffff:10.0.0.1]:6379", true, true, {"10.0.0.1:6379"}, ""},
      {"[2001:DB8::5]:6380,10.0.0.1:6379", true, true, {"10.0.0.1:6379", "[2001:db8::5]:6380"}, ""},
      // One bad item spoils the list.
      {"10.0.0.1:6379,10.0.0.2", true, false, {}, ""},
      {"10.0.0.1:6379,", true, false, {}, ""},
      {"10.0.0.1:70000", true, false, {}, ""},
      {"", true, false, {}, ""},
      {"localhost:6379", false, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.resolve ? " resolve" : ""));
    auto b = ParseBindings(c.text, c.resolve);
    ASSERT_EQ(b.has_value(), c.ok);
    if (!b) continue;
    EXPECT_EQ(b->bind, c.bind);
    EXPECT_EQ(b->ns, c.ns);
  }
}

TEST(ParseBindings, ResolvesHostNamesAndSorts) {
  // localhost comes from /etc/hosts; it may give ::1 as well as 127.0.0.1,
  // in either order.
  auto b = ParseBindings("localhost:6379,10.0.0.9:6379", true);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(std::is_sorted(b->bind.begin(), b->bind.end()));
  EXPECT_NE(std::find(b->bind.begin(), b->bind.end(), "127.0.0.1:6379"), b->bind.end());
  EXPECT_NE(std::find(b->bind.begin(), b->bind.end(), "10.0.0.9:6379"), b->bind.end());
  // Either loopback form may appear, but no third address may.
  for (const std::string& s : b->bind) {
    EXPECT_TRUE(s == "127.0.0.1:6379" || s == "[::1]:6379" || s == "10.0.0.9:6379") << s;
  }
}

TEST(ParseBindings, UnresolvableNameSpoilsTheList) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  // In a fresh network namespace (nothing up) a resolver query cannot leave
  // the machine, so the lookup fails without sending anything anywhere.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(99);
    // The first item is valid, so only the failed lookup can empty the result.
    bool none = !ParseBindings("10.0.0.1:6379,no-such-host.invalid:6379", true);
    // A control: literal addresses still parse in this namespace, so the failure above comes from
    // the name.
    bool literal = ParseBindings("10.0.0.1:6379", true).has_value();
    _exit(none && literal ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 99 means the namespace was not created, which is kept apart from 1, a wrong parse
  // result.
  ASSERT_NE(WEXITSTATUS(status), 99) << "unshare failed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace twa::host
