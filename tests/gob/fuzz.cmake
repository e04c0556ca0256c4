# libFuzzer target for the gob decoder (see twa_fuzz):
#   ./build-fuzz/tests/gob/fuzz_gob fuzz/corpus/gob
set(_src ${PROJECT_SOURCE_DIR}/src)
twa_fuzz(fuzz_gob
  SRCS ${CMAKE_CURRENT_LIST_DIR}/fuzz_gob.cc ${_src}/gob/gob.cc ${_src}/gob/encode.cc
       ${_src}/gob/decode.cc ${_src}/base/format.cc ${_src}/base/printable.cc ${_src}/base/fault.cc)
