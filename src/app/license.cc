/*
 * Supplies the usage terms as one fixed text compiled into the program, so printing them needs no
 * file on disk.
 */
#include "app/identity.h"

namespace twa::app {

// The view points at a string literal, which lasts as long as the process, so callers neither copy
// nor free it. The text has no final newline; dbagent::ConfigInit adds one.
std::string_view LicenseText() {
  return R"(de-ravaz-uziva, a passive Redis query-monitoring agent.
Copyright Tarnwell. Use of this program is subject to the terms of your Tarnwell
subscription agreement; it may not be redistributed without permission.

This program includes or links the following software, each under its own license:
  libpcap             BSD 3-clause license, Copyright The Tcpdump Group
  libcurl             curl license (MIT/X derivative), Copyright Daniel Stenberg and contributors
  OpenSSL             Apache License 2.0, Copyright The OpenSSL Project Authors
  JSON for Modern C++ MIT license, Copyright Niels Lohmann
  zlib                zlib license, Copyright Jean-loup Gailly and Mark Adler
  RE2                 BSD 3-clause license, Copyright The RE2 Authors
  gperftools          BSD 3-clause license, Copyright Google Inc.
The full texts of these licenses ship with their Debian packages under /usr/share/doc.)";
}

}  // namespace twa::app
