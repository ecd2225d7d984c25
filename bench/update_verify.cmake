# Driver of bench/installer_*.sh: the installer checks against openssl speed.
add_executable(bench_update_verify EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/update_verify.cpp)
target_link_libraries(bench_update_verify PRIVATE myrelbrook_core)
