#include "app/identity.h"
#include "base/format.h"

// Fixed when the build is configured (src/app/CMakeLists.txt).
#ifndef TWA_TOOLCHAIN
#define TWA_TOOLCHAIN "unknown"
#endif
#ifndef TWA_PLATFORM
#define TWA_PLATFORM "unknown"
#endif

// Written by every build of the program (cmake/buildstamp.cmake); absent in
// binaries built without the stamp, such as tests.
extern "C" {
const char* twa_build_time() __attribute__((weak));
const char* twa_build_commit() __attribute__((weak));
}

namespace twa::app {

std::string BuildVersion() {
  return Format("built %s with %s for %s, commit %s", twa_build_time ? twa_build_time() : "unknown",
                TWA_TOOLCHAIN, TWA_PLATFORM, twa_build_commit ? twa_build_commit() : "unknown");
}

}  // namespace twa::app
