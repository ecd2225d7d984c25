# The URL reader checked against Node's own WHATWG URL.
add_executable(url_probe ${CMAKE_SOURCE_DIR}/tests/url/url_probe.cpp)
target_link_libraries(url_probe PRIVATE myrelbrook_platform)
add_test(NAME url.differential
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/url/differential.test.mjs)
set_tests_properties(url.differential PROPERTIES LABELS "unit;node" TIMEOUT 60
  ENVIRONMENT "URL_PROBE=$<TARGET_FILE:url_probe>")
