# Helpers of bench/startup.sh; built on demand only.
if(X11_FOUND)
  add_executable(bench_startup_probe EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/startup_probe.cpp)
  target_include_directories(bench_startup_probe SYSTEM PRIVATE ${X11_INCLUDE_DIR})
  target_link_libraries(bench_startup_probe PRIVATE ${X11_LIBRARIES})
endif()
add_executable(bench_reference_webview EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/reference_webview.cpp)
target_link_libraries(bench_reference_webview PRIVATE myrelbrook_core PkgConfig::GTK PkgConfig::WEBKIT)
