# A short run of each self-update fuzz target, in its own clang configuration.
find_program(MYRELBROOK_CLANGXX clang++)
if(MYRELBROOK_CLANGXX)
  add_test(NAME fuzz.update_short
    COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run.sh ${CMAKE_BINARY_DIR}/fuzz 5)
  set_tests_properties(fuzz.update_short PROPERTIES LABELS fuzz TIMEOUT 900)
endif()
# scripts/fuzz refuses an unknown target name before it builds anything; needs no clang.
add_test(NAME fuzz.target_names COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/target-names.sh)
set_tests_properties(fuzz.target_names PROPERTIES LABELS scripts TIMEOUT 120)
