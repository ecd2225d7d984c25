# Driver of bench/download.sh: our installer download from a given address.
add_executable(bench_download ${CMAKE_SOURCE_DIR}/bench/download_bench.cpp)
target_link_libraries(bench_download PRIVATE myrelbrook_core)
