# Connection sniffer: replaying a large real capture through a file sniffer.
if(benchmark_FOUND AND TARGET twa_sniffer)
  add_executable(bench_sniffer ${CMAKE_CURRENT_LIST_DIR}/bench_sniffer.cc)
  target_link_libraries(bench_sniffer PRIVATE twa::sniffer benchmark::benchmark)
endif()
