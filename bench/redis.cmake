# Redis decoder: commands per second through OnRequest + digest + identifier.
if(benchmark_FOUND AND TARGET twa_redis)
  add_executable(bench_redis ${CMAKE_CURRENT_LIST_DIR}/bench_redis.cc)
  target_link_libraries(bench_redis PRIVATE twa::redis twa::pcap benchmark::benchmark)
  target_compile_definitions(bench_redis PRIVATE TWA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
