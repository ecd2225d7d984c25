# Throughput of the installer checks against the reference tools.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(bench_update_verify ${CMAKE_SOURCE_DIR}/bench/update_verify.cpp)
  target_link_libraries(bench_update_verify PRIVATE myrelbrook_core benchmark::benchmark)
endif()
