# Every repository path the READMEs name in backticks exists.
myrelbrook_check_listed(tests/docs .mjs check-paths check-paths.test)
add_test(NAME docs.readme_paths
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/docs/check-paths.mjs ${CMAKE_SOURCE_DIR})
add_test(NAME docs.check_paths_cases
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/docs/check-paths.test.mjs)
set_tests_properties(docs.readme_paths docs.check_paths_cases PROPERTIES LABELS "unit;node" TIMEOUT 60)
