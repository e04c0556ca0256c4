# libFuzzer target for the replies of outside services (see twa_fuzz):
#   ./build-fuzz/tests/api/fuzz_api_replies fuzz/corpus/api_replies
find_package(nlohmann_json 3 REQUIRED)
set(_src ${PROJECT_SOURCE_DIR}/src)
twa_fuzz(fuzz_api_replies
  SRCS ${CMAKE_CURRENT_LIST_DIR}/fuzz_replies.cc ${_src}/api/replies.cc ${_src}/base/format.cc
       ${_src}/base/printable.cc ${_src}/base/fault.cc
  LIBS nlohmann_json::nlohmann_json)
