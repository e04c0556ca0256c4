// The log file's directory, made when it is missing.
#pragma once

#include <string>

#include "base/error.h"

namespace twa::log {

// Creates dir and any missing parents with mode 0750, owned by the calling
// process's user (the log holds what the traffic said: not for everyone).
// Directories that exist are left as they are. The error names the directory
// that could not be made.
Error MakeLogDir(const std::string& dir);

}  // namespace twa::log
