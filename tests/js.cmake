# Node unit tests of the page modules (no npm dependencies, a small fake DOM).
file(GLOB MYRELBROOK_JS_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/js/*.test.mjs)
foreach(_js ${MYRELBROOK_JS_TESTS})
  get_filename_component(_name ${_js} NAME_WE)
  add_test(NAME js.${_name} COMMAND ${NODE_EXECUTABLE} --test ${_js})
  set_tests_properties(js.${_name} PROPERTIES LABELS "unit;node" TIMEOUT 120)
endforeach()
