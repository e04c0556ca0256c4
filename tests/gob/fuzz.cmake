# libFuzzer target for the gob decoder (clang only). It compiles the codec
# itself, so the rest of the tree need not build with clang:
#   CXX=clang++ CC=clang cmake -S . -B build-fuzz -G Ninja -DTWA_BENCH=OFF
#   ninja -C build-fuzz fuzz_gob
#   ./build-fuzz/tests/gob/fuzz_gob -max_total_time=60 tests/gob/testdata
if(CMAKE_CXX_COMPILER_ID MATCHES Clang)
  set(_src ${PROJECT_SOURCE_DIR}/src)
  add_executable(fuzz_gob
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_gob.cc
    ${_src}/gob/gob.cc ${_src}/gob/encode.cc ${_src}/gob/decode.cc
    ${_src}/base/format.cc ${_src}/base/fault.cc)
  target_include_directories(fuzz_gob PRIVATE ${_src} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(fuzz_gob PRIVATE ${TWA_WARNINGS} -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_gob PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
