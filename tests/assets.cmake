# Asset tests run the generator through node.
if(TARGET unit_tests)
  target_compile_definitions(unit_tests PRIVATE MYRELBROOK_NODE="${NODE_EXECUTABLE}")
endif()
