# Frame decoder: nanoseconds per frame for typical frames.
if(benchmark_FOUND AND TARGET twa_testutil)
  add_executable(bench_pcap ${CMAKE_CURRENT_LIST_DIR}/bench_pcap.cc)
  target_include_directories(bench_pcap PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_pcap PRIVATE twa::pcap twa::testutil benchmark::benchmark)
endif()
