# Asset tests run the generator through node.
target_compile_definitions(unit_tests PRIVATE MYRELBROOK_NODE="${NODE_EXECUTABLE}")
