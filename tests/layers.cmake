# The layers include one way only (base ← platform ← config ← update ← shell).
myrelbrook_check_listed(tests/layers .mjs check-includes check-glib-releases check-glib-releases.test)
add_test(NAME layers.include_graph
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/layers/check-includes.mjs ${CMAKE_SOURCE_DIR}/src)
# GLib references are given back by the handles of platform/glib_ptr.h only.
add_test(NAME layers.glib_releases
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/layers/check-glib-releases.mjs ${CMAKE_SOURCE_DIR}/src)
add_test(NAME layers.glib_releases_cases
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/layers/check-glib-releases.test.mjs)
set_tests_properties(layers.include_graph layers.glib_releases layers.glib_releases_cases
  PROPERTIES LABELS "unit;node" TIMEOUT 60)
