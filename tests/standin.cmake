# The stand-in local server's own tests (node:test, no display).
add_test(NAME standin.local-server
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tools/local-server/test/)
set_tests_properties(standin.local-server PROPERTIES LABELS "unit;standin;node" TIMEOUT 120)
