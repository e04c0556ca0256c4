// Showing URLs that may carry a password (the listings and the configuration
// report show redacted options through it).
#pragma once

#include "base/redact.h"

namespace twa::config {

using twa::RedactURL;

}  // namespace twa::config
