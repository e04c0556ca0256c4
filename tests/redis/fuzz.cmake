# libFuzzer target for RESP parsing + digest; only with clang:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja && ninja -C build-fuzz fuzz_redis
# The fuzzed code is compiled into the target itself so that it carries the
# coverage instrumentation.
if(CMAKE_CXX_COMPILER_ID MATCHES Clang)
  find_package(OpenSSL REQUIRED)
  set(_src ${PROJECT_SOURCE_DIR}/src)
  add_executable(fuzz_redis
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_redis.cc
    ${_src}/redis/resp.cc ${_src}/redis/digest.cc ${_src}/redis/text.cc ${_src}/redis/reply.cc
    ${_src}/sniffer/reader.cc ${_src}/pcap/packet.cc ${_src}/pcap/netaddr.cc
    ${_src}/base/format.cc ${_src}/base/printable.cc ${_src}/base/fault.cc)
  target_include_directories(fuzz_redis PRIVATE ${_src})
  target_compile_options(fuzz_redis PRIVATE -fsanitize=fuzzer,address,undefined -g -O1)
  target_link_options(fuzz_redis PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_redis PRIVATE OpenSSL::Crypto pcap Threads::Threads)
endif()
