# libFuzzer target for the option registry: configuration files, command
# lines, environment, parameter-store pages, API values (see twa_fuzz):
#   ./build-fuzz/tests/config/fuzz_config fuzz/corpus/config
find_package(nlohmann_json 3 REQUIRED)
set(_src ${PROJECT_SOURCE_DIR}/src)
twa_fuzz(fuzz_config
  SRCS ${CMAKE_CURRENT_LIST_DIR}/fuzz_config.cc ${_src}/config/config.cc ${_src}/config/flagset.cc
       ${_src}/config/value.cc ${_src}/config/internal/strconv.cc ${_src}/config/internal/jsontext.cc
       ${_src}/base/duration.cc ${_src}/base/redact.cc ${_src}/base/format.cc ${_src}/base/printable.cc
       ${_src}/base/fault.cc
  LIBS nlohmann_json::nlohmann_json)
