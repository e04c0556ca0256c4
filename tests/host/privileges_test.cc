/*
 * Tests how a process's credentials are turned into an administrator status, and how Privileges
 * caches that status and answers questions by bit mask. The table tests run against FakeOS, which
 * returns prepared credentials and records the calls made to it, so both the answers and the
 * number of kernel queries can be checked. The last test uses the real SystemHostOS; it changes
 * credentials in forked children, which report back through their exit status, so the test process
 * itself keeps its root rights.
 */
#include "host/privileges.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testutil/log_capture.h"

namespace twa::host {
namespace {

constexpr uint64_t kRaw = uint64_t{1} << kCapNetRaw;
constexpr uint64_t kAdmin = uint64_t{1} << kCapNetAdmin;
// Bits 0 to 40 set: shifting 1 to bit 41 and subtracting 1 fills the 41 places below it.
constexpr uint64_t kAll = (uint64_t{1} << 41) - 1;  // every capability of Linux 6.x

// Any credentials a test wants, and a record of what was asked.
class FakeOS : public HostOS {
 public:
  // In the table below, 1 is logged as UAC enabled, while 0 and an empty value are both logged as
  // UAC disabled.
  std::optional<uint32_t> withheld;
  std::expected<Credentials, Error> creds = Credentials{};
  bool known = true;
  Error raiseErr;
  int credentialCalls = 0;
  // The capability last asked for, or -1 if none was; tests set it back to -1 to detect a further
  // attempt.
  int raised = -1;

  std::optional<uint32_t> RootRightsWithheld() override { return withheld; }
  std::expected<Credentials, Error> ProcessCredentials() override {
    credentialCalls++;
    return creds;
  }
  bool CapabilityKnown(int) override { return known; }
  Error RaiseCapability(int cap) override {
    // Recorded before the result is returned, so a refused attempt leaves its mark as well.
    raised = cap;
    return raiseErr;
  }
};

// The user ids come in the order real, effective, saved, as in setresuid; user(0, 1000, 0) is root
// running as user 1000.
Credentials user(uint32_t r, uint32_t e, uint32_t s, uint64_t permitted = 0,
                 uint64_t effective = 0) {
  return Credentials{r, e, s, permitted, effective};
}

// Elevated means CAP_NET_RAW is in the effective set, whatever the user id: user 1000 with it
// passes, root without it does not. Short of that, a user id of 0 in any of the three places, or
// CAP_NET_RAW permitted but not effective, gives AdminNotElevated. CAP_NET_ADMIN by itself counts
// for nothing, and unreadable credentials give NotAdmin.
TEST(IsAdmin, Table) {
  struct Case {
    const char* name;
    std::optional<uint32_t> withheld;
    std::expected<Credentials, Error> creds;
    AdminStatus want;
    const char* line;  // the logged line, after the level and pid
    int level;         // the level it is logged at
  } cases[] = {
      {"root", 0, user(0, 0, 0, kAll, kAll), ElevatedAdmin,
       "isAdmin: UAC disabled; TokenElevationTypeFull; elevated admin", log::DEBUG},
      // Root whose capabilities are withheld or bounded away cannot capture.
      {"root with NOROOT", 1, user(0, 0, 0), AdminNotElevated,
       "isAdmin: UAC enabled; TokenElevationTypeLimited; unelevated admin", log::INFO},
      {"root without CAP_NET_RAW", 0, user(0, 0, 0, kAll & ~kRaw, kAll & ~kRaw), AdminNotElevated,
       "isAdmin: UAC disabled; TokenElevationTypeLimited; unelevated admin", log::INFO},
      {"capabilities in effect", 0, user(1000, 1000, 1000, kRaw | kAdmin, kRaw | kAdmin),
       ElevatedAdmin, "isAdmin: UAC disabled; TokenElevationTypeFull; elevated admin", log::DEBUG},
      {"root running as another user", 0, user(0, 1000, 0), AdminNotElevated,
       "isAdmin: UAC disabled; TokenElevationTypeLimited; unelevated admin", log::INFO},
      {"saved uid 0", std::nullopt, user(1000, 1000, 0), AdminNotElevated,
       "isAdmin: UAC disabled; TokenElevationTypeLimited; unelevated admin", log::INFO},
      {"CAP_NET_RAW alone", 0, user(1000, 1000, 1000, kRaw, kRaw), ElevatedAdmin,
       "isAdmin: UAC disabled; TokenElevationTypeFull; elevated admin", log::DEBUG},
      {"capabilities permitted, not in effect", 1, user(1000, 1000, 1000, kRaw | kAdmin, kAdmin),
       AdminNotElevated, "isAdmin: UAC enabled; TokenElevationTypeLimited; unelevated admin",
       log::INFO},
      {"CAP_NET_ADMIN alone", 0, user(1000, 1000, 1000, kAdmin, kAdmin), NotAdmin,
       "isAdmin: UAC disabled; TokenElevationTypeDefault; not an admin", log::INFO},
      {"plain user", 0, user(1000, 1000, 1000), NotAdmin,
       "isAdmin: UAC disabled; TokenElevationTypeDefault; not an admin", log::INFO},
      {"credentials unreadable", 1, std::unexpected(Error("capget: EPERM")), NotAdmin,
       "isAdmin: UAC enabled; not an admin (OpenProcessToken failed)", log::INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOS os;
    os.withheld = c.withheld;
    os.creds = c.creds;
    {
      // The inner scope ends this capture before the one at DEBUG begins, so the second count sees
      // only the second call's line.
      testutil::LogCapture logs(log::INFO);
      EXPECT_EQ(isAdmin(os), c.want);
      // Nothing at INFO for the elevated case: that line is a debug line.
      EXPECT_EQ(logs.Has(c.line), c.level == log::INFO) << logs.Text();
    }
    testutil::LogCapture logs(log::DEBUG);
    EXPECT_EQ(isAdmin(os), c.want);
    EXPECT_EQ(logs.Count(c.line), 1) << logs.Text();
    EXPECT_TRUE(logs.Has(c.level == log::DEBUG ? "[DEBUG]" : "[INFO]")) << logs.Text();
  }
}

// The state byte starts at 0 and is filled in by the first query with a nonzero mask. It then
// holds the computed flag, the not-tried flag for the debug privilege and, for administrators, one
// of two status flags; a process that is no administrator has neither.
TEST(Privileges, ComputedOnceAndAnsweredByMask) {
  struct Case {
    const char* name;
    Credentials creds;
    uint8_t state;
    bool elevated;
  } cases[] = {
      {"elevated", user(0, 0, 0, kAll, kAll),
       kPrivComputed | kPrivDebugNotTried | kPrivElevatedAdmin, true},
      {"not elevated", user(0, 1000, 0), kPrivComputed | kPrivDebugNotTried | kPrivAdminNotElevated,
       false},
      {"not an admin", user(1000, 1000, 1000), kPrivComputed | kPrivDebugNotTried, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOS os;
    os.creds = c.creds;
    Privileges p(os);
    // An empty mask asks for nothing, so it is granted even to a process without rights.
    EXPECT_TRUE(p.CurrentProcessHasPrivileges(0));
    EXPECT_EQ(p.State(), 0) << "mask 0 computes nothing";
    EXPECT_EQ(p.CurrentProcessHasPrivileges(kWantElevatedAdmin), c.elevated);
    EXPECT_EQ(p.State(), c.state);
    // The bare number 0x01 must get the same answer as the named constant.
    EXPECT_EQ(p.CurrentProcessHasPrivileges(0x01), c.elevated);
    EXPECT_EQ(p.CurrentProcessHasPrivileges(kWantElevatedAdmin), c.elevated);
    // Three queries with a nonzero mask came before this, yet only the first read the credentials.
    EXPECT_EQ(os.credentialCalls, 1) << "the kernel is asked once";
    EXPECT_EQ(os.raised, -1) << "the debug privilege is never tried unless asked";
  }
}

// An attempt goes through reading the credentials, looking up the capability and raising it, in
// that order. Each case breaks one step and expects that step's own log line; whatever the
// outcome, it is remembered and not tried again.
TEST(Privileges, DebugPrivilegeTriedOnce) {
  struct Case {
    const char* name;
    bool credsOk, known;
    Error raiseErr;
    bool want;
    const char* line;
  } cases[] = {
      {"success", true, true, Error(), true, "tryToGetSeDebugPrivilege: success"},
      {"credentials", false, true, Error(), false,
       "tryToGetSeDebugPrivilege: OpenProcessToken failed"},
      {"unknown capability", true, false, Error(), false,
       "tryToGetSeDebugPrivilege: LookupPrivilegeValue failed"},
      {"not permitted", true, true, Error("capability 19 not permitted"), false,
       "tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOS os;
    os.creds = user(0, 0, 0, kAll, kAll);
    os.known = c.known;
    os.raiseErr = c.raiseErr;
    Privileges p(os);
    testutil::LogCapture logs(log::DEBUG);
    ASSERT_TRUE(p.CurrentProcessHasPrivileges(kWantElevatedAdmin));  // computes the state
    // Credentials fail only from here on, after the administrator state was computed from good
    // ones. The failure therefore hits the debug attempt, which reads the credentials anew.
    if (!c.credsOk) os.creds = std::unexpected(Error("capget: EPERM"));
    EXPECT_EQ(p.CurrentProcessHasPrivileges(kWantDebug), c.want);
    EXPECT_EQ(logs.Count(c.line), 1) << logs.Text();
    // Raising is reached only when both earlier steps succeed; otherwise the fake still holds -1.
    EXPECT_EQ(os.raised, c.credsOk && c.known ? kCapSysPtrace : -1);
    EXPECT_FALSE(p.State() & kPrivDebugNotTried);
    EXPECT_EQ((p.State() & kPrivDebugObtained) != 0, c.want);
    // Asked again: the answer stands, nothing is tried again.
    os.raised = -1;
    // Every bit of the mask must be granted: the process is elevated in all four cases, yet the
    // combined query fails wherever the debug privilege was not obtained.
    EXPECT_EQ(p.CurrentProcessHasPrivileges(kWantDebug | kWantElevatedAdmin), c.want);
    EXPECT_EQ(os.raised, -1);
    EXPECT_EQ(logs.Count("tryToGetSeDebugPrivilege"), 1);
  }
}

// Runs f in a child process and returns its exit status (or -1).
int inChild(const std::function<int()>& f) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
  // otherwise run or be flushed twice.
  if (pid == 0) _exit(f());
  int status = 0;
  // A child killed by a signal has no exit status and also gives -1, so a crash cannot pass for a
  // result.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr uid_t kNobody = 65534;

// The real kernel, with credentials changed in child processes.
TEST(SystemHostOS, RealCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  EXPECT_EQ(isAdmin(SystemHostOS()), ElevatedAdmin);

  struct Case {
    const char* name;
    // Changes the credentials of the child; false means the change failed, which the child reports
    // as 99.
    std::function<bool()> become;
    AdminStatus want;
  } cases[] = {
      {"another user",
       [] {
         // The group ids go first: once the user ids have left 0, the process no longer has the
         // right to change its groups.
         return setresgid(kNobody, kNobody, kNobody) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0;
       },
       NotAdmin},
      {"root running as another user", [] { return setresuid(0, kNobody, 0) == 0; },
       AdminNotElevated},
      {"root without CAP_NET_RAW",
       [] {
         // Version 3 of the interface passes each set as two 32-bit words, hence the array of two;
         // d[0] covers capabilities 0 to 31. The 0 in the header means the calling thread.
         __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
         __user_cap_data_struct d[2] = {};
         if (syscall(SYS_capget, &hdr, d) != 0) return false;
         // Both sets lose the bit, because the kernel refuses an effective capability that is not
         // permitted.
         d[0].effective &= ~(1u << kCapNetRaw);
         d[0].permitted &= ~(1u << kCapNetRaw);
         return syscall(SYS_capset, &hdr, d) == 0;
       },
       AdminNotElevated},
      {"capabilities kept but not in effect",
       [] {
         // Without PR_SET_KEEPCAPS, moving all user ids away from 0 would empty the permitted set.
         // With it the permitted set survives, but the effective set is still cleared, which is
         // the case wanted here.
         return prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0;
       },
       AdminNotElevated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inChild([&] { return c.become() ? static_cast<int>(isAdmin(SystemHostOS())) : 99; }),
              c.want);
  }

  // Raising the kept capabilities makes the process an elevated administrator,
  // and the debug privilege can be had; without them it cannot.
  EXPECT_EQ(
      inChild([] {
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
          return 99;
        }
        HostOS& os = SystemHostOS();
        // Raising has to come before the first query, since Privileges computes the administrator
        // state once and would keep the unelevated answer. The exit codes tell the failures apart:
        // 99 setup, 98 raising, 1 not elevated, 2 no debug privilege.
        if (os.RaiseCapability(kCapNetRaw) || os.RaiseCapability(kCapNetAdmin)) return 98;
        Privileges p(os);
        if (!p.CurrentProcessHasPrivileges(kWantElevatedAdmin)) return 1;
        return p.CurrentProcessHasPrivileges(kWantDebug) ? 0 : 2;
      }),
      0);
  // Withholding root's automatic rights reads as user account control.
  EXPECT_EQ(inChild([] {
              auto before = SystemHostOS().RootRightsWithheld();
              // SECBIT_NOROOT stops the kernel from granting capabilities to user id 0
              // automatically. The flag stays with the process, so it is set in a child only.
              if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT, 0, 0, 0) != 0) return 99;
              auto after = SystemHostOS().RootRightsWithheld();
              return before == 0u && after == 1u ? 0 : 1;
            }),
            0);
  EXPECT_EQ(inChild([] {
              // No PR_SET_KEEPCAPS this time: the permitted set is emptied too, leaving nothing to
              // raise, so both queries must be refused.
              if (setresuid(kNobody, kNobody, kNobody) != 0) return 99;
              Privileges p(SystemHostOS());
              if (p.CurrentProcessHasPrivileges(kWantElevatedAdmin)) return 1;
              return p.CurrentProcessHasPrivileges(kWantDebug) ? 2 : 0;
            }),
            0);
}

}  // namespace
}  // namespace twa::host
