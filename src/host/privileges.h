// May this process capture packets itself? The administrator test and the
// process-wide privilege state.
//
// On Linux an elevated administrator is a thread whose effective
// capabilities include CAP_NET_RAW: what libpcap needs to open a packet
// socket, bind it to a device, map its ring and attach a filter without
// promiscuous mode (CAP_NET_ADMIN is needed only for promiscuous or monitor
// mode and hardware time stamps, which the agent never asks for). Uid 0 alone
// does not count: under SECBIT_NOROOT, or in a container whose bounding set
// lacks CAP_NET_RAW, root cannot open a capture device. An administrator that
// is not elevated holds the right without having it in effect: a real,
// effective or saved uid 0 without it, or CAP_NET_RAW permitted but not
// effective. The kernel queries sit behind HostOS so tests can present any
// credentials.
//
// Threads: the process-wide state is computed once, under its lock, by the
// first caller of CurrentProcessHasPrivileges; any thread may ask.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace twa::host {

// Capability numbers (linux/capability.h).
inline constexpr int kCapNetAdmin = 12;
inline constexpr int kCapNetRaw = 13;
inline constexpr int kCapSysPtrace = 19;  // the counterpart of the debug privilege

// The credentials of the calling thread.
struct Credentials {
  uint32_t realUid = 0;
  uint32_t effectiveUid = 0;
  uint32_t savedUid = 0;
  uint64_t permitted = 0;  // capability sets: bit n is capability n
  uint64_t effective = 0;
};

// The kernel queries of the administrator test.
class HostOS {
 public:
  virtual ~HostOS() = default;
  // Whether uid 0 is denied its automatic capabilities (SECBIT_NOROOT): like
  // user account control, being root then does not by itself grant the
  // rights. 1 set, 0 clear; nullopt when it cannot be read.
  virtual std::optional<uint32_t> RootRightsWithheld() = 0;
  // The calling thread's uids and capability sets.
  virtual std::expected<Credentials, Error> ProcessCredentials() = 0;
  // Whether the running kernel knows the capability.
  virtual bool CapabilityKnown(int cap) = 0;
  // Makes a permitted capability effective in the calling thread.
  virtual Error RaiseCapability(int cap) = 0;
};

// The real kernel.
HostOS& SystemHostOS();

// isAdmin's answers.
enum AdminStatus : int {
  NotAdmin = 0,
  AdminNotElevated = 1,
  ElevatedAdmin = 2,
};

// The token elevation type as it reads on Linux: Full when the rights are in
// effect, Limited when they are held but not in effect, Default otherwise.
enum ElevationType : int {
  TokenElevationTypeDefault = 1,
  TokenElevationTypeFull = 2,
  TokenElevationTypeLimited = 3,
};
ElevationType elevationType(const Credentials& c);

// The administrator test; logs one line starting "isAdmin: UAC enabled;" or
// "isAdmin: UAC disabled;" with its finding.
AdminStatus isAdmin(HostOS& os);

// Privilege state bits.
inline constexpr uint8_t kPrivComputed = 0x01;
inline constexpr uint8_t kPrivAdminNotElevated = 0x02;
inline constexpr uint8_t kPrivElevatedAdmin = 0x04;
inline constexpr uint8_t kPrivDebugNotTried = 0x08;
inline constexpr uint8_t kPrivDebugObtained = 0x10;

// Privilege request masks: 0x01 or 0x02 asks for an elevated administrator,
// 0x04 for the debug privilege. The agent asks with kWantElevatedAdmin.
inline constexpr uint8_t kWantElevatedAdmin = 0x02;
inline constexpr uint8_t kWantDebug = 0x04;

// A privilege state over an OS layer (the process has one, over the real
// kernel; tests make their own).
class Privileges {
 public:
  explicit Privileges(HostOS& os) : os_(os) {}
  Privileges(const Privileges&) = delete;
  Privileges& operator=(const Privileges&) = delete;

  // Computes the state on first use (isAdmin runs at most once) and answers
  // whether the process holds what the mask asks for. Mask 0 is always true.
  bool CurrentProcessHasPrivileges(uint8_t mask);
  // The state byte (0 until the first non-zero request).
  uint8_t State();

 private:
  // Raises CAP_SYS_PTRACE; sets kPrivDebugObtained on success. Lock held.
  void tryToGetSeDebugPrivilege();

  HostOS& os_;
  std::mutex mu_;
  uint8_t state_ = 0;
};

// The process-wide privilege state over the real kernel.
bool CurrentProcessHasPrivileges(uint8_t mask);

}  // namespace twa::host
