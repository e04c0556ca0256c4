# Query metric families: fan-out throughput, per-event cost, one second's emission.
if(benchmark_FOUND)
  add_executable(bench_families bench_families.cc)
  target_include_directories(bench_families PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_families PRIVATE twa::queryagent twa::dbagent benchmark::benchmark)
endif()
