# Driver of bench/migration.sh: the data folder's first preparation with and without syncs.
add_executable(bench_migration EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/migration_bench.cpp)
target_link_libraries(bench_migration PRIVATE myrelbrook_core)
