/*
 * Captures the calling thread's stack, up to 64 frames, and renders it one tab-indented line per
 * frame with C++ names demangled where that works.
 */
#include "base/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace twa {

std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The pointers and their strings share one malloc block, so a single free releases both.
  std::unique_ptr<char*, decltype(&free)> syms(backtrace_symbols(frames, n), &free);
  std::string out;
  if (!syms) return out;
  // The extra one leaves out StackTrace's own frame.
  for (int i = skip + 1; i < n; ++i) {
    std::string line = syms.get()[i];
    // Demangle "binary(mangled+0x12) [0x...]" where possible.
    size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&free)> dem(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += "\t";
    out += line;
    out += "\n";
  }
  return out;
}

}  // namespace twa
