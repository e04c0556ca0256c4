#pragma once

#include <string>

namespace twa {

// A random identifier: `length` bytes from the system's cryptographic source,
// as lower-case hexadecimal (32 characters for the default 16 bytes).
std::string Rand(size_t length = 16);

}  // namespace twa
