// The trust store built into the binary: the public CA bundle of the build
// host, pulled in whole by the assembler.
#include <string_view>

#include "xnet/transport.h"

#ifndef TWA_CA_BUNDLE_PATH
#error "TWA_CA_BUNDLE_PATH must name the PEM bundle to embed"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "twa_ca_bundle_begin:\n"
    ".incbin \"" TWA_CA_BUNDLE_PATH "\"\n"
    "twa_ca_bundle_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char twa_ca_bundle_begin[];
extern "C" const char twa_ca_bundle_end[];

namespace twa::xnet {

std::string_view EmbeddedCABundle() {
  return std::string_view(twa_ca_bundle_begin, static_cast<size_t>(twa_ca_bundle_end - twa_ca_bundle_begin));
}

}  // namespace twa::xnet
