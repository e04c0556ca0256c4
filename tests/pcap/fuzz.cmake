# libFuzzer target for the frame decoder (clang only). It compiles the few
# sources it needs itself, so the rest of the tree need not build with clang:
#   CXX=clang++ CC=clang cmake -S . -B build-fuzz -G Ninja -DTWA_BENCH=OFF
#   ninja -C build-fuzz fuzz_pcap_decoder
#   ./build-fuzz/tests/pcap/fuzz_pcap_decoder -max_total_time=60 -max_len=512
if(CMAKE_CXX_COMPILER_ID MATCHES Clang)
  add_executable(fuzz_pcap_decoder
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_decoder.cc
    ${PROJECT_SOURCE_DIR}/src/pcap/packet.cc
    ${PROJECT_SOURCE_DIR}/src/pcap/netaddr.cc
    ${PROJECT_SOURCE_DIR}/src/base/format.cc
    ${PROJECT_SOURCE_DIR}/src/base/printable.cc)
  target_include_directories(fuzz_pcap_decoder PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(fuzz_pcap_decoder PRIVATE ${TWA_WARNINGS} -g -O1
                         -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_pcap_decoder PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
