# libFuzzer target for RESP parsing, the digest and the reply scanner (see
# twa_fuzz):
#   ./build-fuzz/tests/redis/fuzz_redis fuzz/corpus/redis
find_package(OpenSSL REQUIRED)
set(_src ${PROJECT_SOURCE_DIR}/src)
twa_fuzz(fuzz_redis
  SRCS ${CMAKE_CURRENT_LIST_DIR}/fuzz_redis.cc
       ${_src}/redis/resp.cc ${_src}/redis/inline_args.cc ${_src}/redis/digest.cc ${_src}/redis/text.cc ${_src}/redis/reply.cc
       ${_src}/redis/redact.cc ${_src}/sniffer/reader.cc ${_src}/pcap/packet.cc ${_src}/pcap/netaddr.cc
       ${_src}/base/format.cc ${_src}/base/printable.cc ${_src}/base/fault.cc
  LIBS OpenSSL::Crypto pcap)
