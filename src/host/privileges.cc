#include "host/privileges.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "log/log.h"

namespace twa::host {
namespace {

constexpr uint64_t bit(int cap) { return uint64_t{1} << cap; }
constexpr uint64_t kCaptureRights = bit(kCapNetRaw);

// Raw capget/capset with the 64-bit (version 3) layout; no libcap needed.
bool capGet(__user_cap_data_struct data[2]) {
  // Pid 0 means the calling thread. Version 3 splits the 64 bits over two structs, hence the array
  // of two.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &hdr, data) == 0;
}

class systemHostOS : public HostOS {
 public:
  // Gives 1 when SECBIT_NOROOT stops uid 0 from gaining capabilities on exec. In isAdmin this
  // affects only the log text.
  std::optional<uint32_t> RootRightsWithheld() override {
    int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    if (bits < 0) return std::nullopt;
    return (bits & SECBIT_NOROOT) ? 1 : 0;
  }

  std::expected<Credentials, Error> ProcessCredentials() override {
    Credentials c;
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0)
      return std::unexpected(Errorf("getresuid: %s", strerror(errno)));
    c.realUid = r;
    c.effectiveUid = e;
    c.savedUid = s;
    __user_cap_data_struct d[2] = {};
    if (!capGet(d)) return std::unexpected(Errorf("capget: %s", strerror(errno)));
    // The second struct holds capabilities 32 and up: number 37 is bit 5 of d[1].
    c.permitted = uint64_t{d[1].permitted} << 32 | d[0].permitted;
    c.effective = uint64_t{d[1].effective} << 32 | d[0].effective;
    return c;
  }

  bool CapabilityKnown(int cap) override {
    // The headers' value serves when the proc file cannot be opened.
    int last = CAP_LAST_CAP;
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    if (in) in >> last;
    return cap >= 0 && cap <= last && cap < 64;
  }

  // The capset call replaces whole sets, so the current ones are read first and written back with
  // one effective bit added. It acts on the calling thread. The shifts need cap in 0 to 63, which
  // CapabilityKnown establishes beforehand.
  Error RaiseCapability(int cap) override {
    __user_cap_data_struct d[2] = {};
    if (!capGet(d)) return Errorf("capget: %s", strerror(errno));
    uint64_t permitted = uint64_t{d[1].permitted} << 32 | d[0].permitted;
    if (!(permitted & bit(cap))) return Errorf("capability %d not permitted", cap);
    d[cap / 32].effective |= 1u << (cap % 32);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capset, &hdr, d) != 0) return Errorf("capset: %s", strerror(errno));
    return {};
  }
};

}  // namespace

HostOS& SystemHostOS() {
  static systemHostOS os;
  return os;
}

ElevationType elevationType(const Credentials& c) {
  if ((c.effective & kCaptureRights) == kCaptureRights) return TokenElevationTypeFull;
  if (c.realUid == 0 || c.effectiveUid == 0 || c.savedUid == 0 ||
      (c.permitted & kCaptureRights) == kCaptureRights) {
    return TokenElevationTypeLimited;
  }
  return TokenElevationTypeDefault;
}

AdminStatus isAdmin(HostOS& os) {
  std::optional<uint32_t> withheld = os.RootRightsWithheld();
  std::string prefix =
      withheld && *withheld == 1 ? "isAdmin: UAC enabled;" : "isAdmin: UAC disabled;";

  auto creds = os.ProcessCredentials();
  if (!creds) {
    log::Printf("%s %s", prefix, "not an admin (OpenProcessToken failed)");
    return NotAdmin;
  }
  ElevationType type = elevationType(*creds);
  switch (type) {
    case TokenElevationTypeDefault:
      prefix += " TokenElevationTypeDefault;";
      break;
    case TokenElevationTypeFull:
      prefix += " TokenElevationTypeFull;";
      break;
    case TokenElevationTypeLimited:
      prefix += " TokenElevationTypeLimited;";
      break;
  }
  // The effective rights first, then the ones held in reserve (the
  // counterpart of the linked token).
  if (type == TokenElevationTypeFull) {
    log::Debugf("%s %s", prefix, "elevated admin");
    return ElevatedAdmin;
  }
  if (type == TokenElevationTypeLimited) {
    log::Printf("%s %s", prefix, "unelevated admin");
    return AdminNotElevated;
  }
  log::Printf("%s %s", prefix, "not an admin");
  return NotAdmin;
}

bool Privileges::CurrentProcessHasPrivileges(uint8_t mask) {
  // An empty mask asks for nothing, so it succeeds without computing the state.
  if (mask == 0) return true;
  std::lock_guard<std::mutex> l(mu_);
  if (state_ == 0) {
    state_ = kPrivComputed | kPrivDebugNotTried;
    switch (isAdmin(os_)) {
      case AdminNotElevated:
        state_ |= kPrivAdminNotElevated;
        break;
      case ElevatedAdmin:
        state_ |= kPrivElevatedAdmin;
        break;
      case NotAdmin:
        break;
    }
  }
  if (mask & kWantDebug) {
    if (state_ & kPrivDebugNotTried) {
      // Cleared before the attempt, so a failure is final and later queries do not retry it.
      state_ &= static_cast<uint8_t>(~kPrivDebugNotTried);
      tryToGetSeDebugPrivilege();
    }
    if (!(state_ & kPrivDebugObtained)) return false;
  }
  // Bit 0x01 and kWantElevatedAdmin have the same requirement; kPrivAdminNotElevated does not
  // satisfy it.
  if ((mask & (0x01 | kWantElevatedAdmin)) && !(state_ & kPrivElevatedAdmin)) return false;
  return true;
}

uint8_t Privileges::State() {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

// Writes state_ without locking, so the caller must hold mu_; taking it again here would deadlock.
void Privileges::tryToGetSeDebugPrivilege() {
  if (!os_.ProcessCredentials()) {
    log::Printf("tryToGetSeDebugPrivilege: OpenProcessToken failed");
    return;
  }
  if (!os_.CapabilityKnown(kCapSysPtrace)) {
    log::Printf("tryToGetSeDebugPrivilege: LookupPrivilegeValue failed");
    return;
  }
  // An Error that tests true means failure, so the bit below is set only after success.
  if (os_.RaiseCapability(kCapSysPtrace)) {
    log::Printf("tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed");
    return;
  }
  state_ |= kPrivDebugObtained;
  log::Debugf("tryToGetSeDebugPrivilege: success");
}

bool CurrentProcessHasPrivileges(uint8_t mask) {
  // One object for the process, so all callers share the cached answer.
  static Privileges process(SystemHostOS());
  return process.CurrentProcessHasPrivileges(mask);
}

}  // namespace twa::host
