if(benchmark_FOUND)
  add_executable(bench_log ${CMAKE_CURRENT_LIST_DIR}/bench_log.cc)
  target_link_libraries(bench_log PRIVATE twa::log benchmark::benchmark)
endif()
