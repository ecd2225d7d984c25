# The stand-in update service's own tests (node:test, no display needed).
add_test(NAME update_service.node
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tools/update-service.test.mjs)
set_tests_properties(update_service.node PROPERTIES LABELS "unit;node" TIMEOUT 120)
