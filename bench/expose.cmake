# The Prometheus endpoint: scrape cost and counting beside scrapers.
add_executable(bench_expose bench_expose.cc)
target_include_directories(bench_expose PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_expose PRIVATE twa::expose twa::dbagent)
