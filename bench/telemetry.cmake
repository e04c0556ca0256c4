# Aggregator emission: encoding and sending one second of 20,000 points.
if(benchmark_FOUND AND TARGET twa_aggregator)
  add_executable(bench_telemetry ${CMAKE_CURRENT_LIST_DIR}/bench_telemetry.cc)
  target_link_libraries(bench_telemetry PRIVATE twa::aggregator benchmark::benchmark)
endif()
