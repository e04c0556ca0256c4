# libFuzzer target for reassembly + stream reader; only with clang:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja && ninja -C build-fuzz fuzz_reassembly
#   ./build-fuzz/tests/sniffer/fuzz_reassembly -max_total_time=60
# The fuzzed code is compiled into the target so that it carries coverage;
# the worker and the sniffer (which log) stay out of it.
if(CMAKE_CXX_COMPILER_ID MATCHES Clang)
  set(_src ${PROJECT_SOURCE_DIR}/src)
  add_executable(fuzz_reassembly
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_reassembly.cc
    ${_src}/sniffer/reassembly.cc ${_src}/sniffer/reader.cc
    ${_src}/pcap/packet.cc ${_src}/pcap/netaddr.cc ${_src}/base/format.cc ${_src}/base/printable.cc ${_src}/base/fault.cc)
  target_include_directories(fuzz_reassembly PRIVATE ${_src})
  target_compile_options(fuzz_reassembly PRIVATE -fsanitize=fuzzer,address,undefined -g -O1)
  target_link_options(fuzz_reassembly PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_reassembly PRIVATE pcap Threads::Threads)
endif()
