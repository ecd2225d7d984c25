# The layers include one way only (base ← platform ← config ← update ← shell).
add_test(NAME layers.include_graph
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/layers/check-includes.mjs ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(layers.include_graph PROPERTIES LABELS "unit;node" TIMEOUT 60)
