#include "app/identity.h"
#include "base/format.h"

// Filled in by the build (src/app/CMakeLists.txt).
#ifndef TWA_BUILD_TIME
#define TWA_BUILD_TIME "unknown"
#endif
#ifndef TWA_TOOLCHAIN
#define TWA_TOOLCHAIN "unknown"
#endif
#ifndef TWA_PLATFORM
#define TWA_PLATFORM "unknown"
#endif
#ifndef TWA_COMMIT
#define TWA_COMMIT "unknown"
#endif

namespace twa::app {

std::string BuildVersion() {
  return Format("built %s with %s for %s, commit %s", TWA_BUILD_TIME, TWA_TOOLCHAIN, TWA_PLATFORM,
                TWA_COMMIT);
}

}  // namespace twa::app
