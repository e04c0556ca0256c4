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
# The connection's decoder fed whole and in pieces, at INFO and DEBUG level:
#   ./build-fuzz/tests/redis/fuzz_redis_conn fuzz/corpus/redis_conn
twa_fuzz(fuzz_redis_conn
  SRCS ${CMAKE_CURRENT_LIST_DIR}/fuzz_redis_conn.cc
       ${_src}/redis/conn.cc ${_src}/redis/resp.cc ${_src}/redis/inline_args.cc ${_src}/redis/digest.cc
       ${_src}/redis/text.cc ${_src}/redis/reply.cc ${_src}/redis/redact.cc ${_src}/redis/eventpool.cc
       ${_src}/redis/query_event.cc ${_src}/sniffer/reader.cc ${_src}/pcap/packet.cc
       ${_src}/pcap/netaddr.cc ${_src}/log/log.cc ${_src}/log/logfile.cc ${_src}/base/format.cc
       ${_src}/base/printable.cc ${_src}/base/fault.cc ${_src}/base/batch.cc ${_src}/base/duration.cc
       ${_src}/base/futex.cc ${_src}/base/redact.cc ${_src}/base/rand.cc
       ${_src}/redis/replytally.cc ${_src}/redis/errclass.cc ${_src}/base/ownfile.cc
       ${_src}/base/membudget.cc ${_src}/log/logdir.cc
  LIBS OpenSSL::Crypto pcap)
