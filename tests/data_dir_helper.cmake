# A separate process for the data-directory lock tests.
add_executable(prepare_data_dir_helper ${CMAKE_SOURCE_DIR}/tests/helpers/prepare_data_dir_helper.cpp)
target_link_libraries(prepare_data_dir_helper PRIVATE myrelbrook_core)
add_dependencies(unit_tests prepare_data_dir_helper)
target_compile_definitions(unit_tests PRIVATE
  MYRELBROOK_PREPARE_HELPER="$<TARGET_FILE:prepare_data_dir_helper>")
