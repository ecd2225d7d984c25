# The launcher once more, linked with this build's test key in place of the
# product key: only the key unit differs. Update end-to-end tests run it.
# The key pair is made here once per build folder (never committed); the test
# support code signs with the same files.
set(_test_key_dir ${CMAKE_BINARY_DIR}/test-signing-key)
if(NOT EXISTS ${_test_key_dir}/test.pub OR NOT EXISTS ${_test_key_dir}/test.key)
  file(REMOVE_RECURSE ${_test_key_dir}.staging)
  file(MAKE_DIRECTORY ${_test_key_dir}.staging)
  execute_process(
    COMMAND minisign -G -W -f -p ${_test_key_dir}.staging/test.pub -s ${_test_key_dir}.staging/test.key
    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE _test_key_result)
  if(NOT _test_key_result EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test signing key")
  endif()
  file(REMOVE_RECURSE ${_test_key_dir})
  file(RENAME ${_test_key_dir}.staging ${_test_key_dir})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_test_key_dir}/test.pub)
execute_process(COMMAND base64 -w0 ${_test_key_dir}/test.pub
  OUTPUT_VARIABLE MYRELBROOK_TEST_UPDATER_PUBLIC_KEY RESULT_VARIABLE _test_key_result)
if(NOT _test_key_result EQUAL 0)
  message(FATAL_ERROR "cannot read the test signing key")
endif()
add_executable(myrelbrook-launcher-testkey ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/config/updater_key.cpp)
target_compile_definitions(myrelbrook-launcher-testkey PRIVATE
  MYRELBROOK_UPDATER_PUBLIC_KEY="${MYRELBROOK_TEST_UPDATER_PUBLIC_KEY}")
target_link_libraries(myrelbrook-launcher-testkey PRIVATE myrelbrook_core myrelbrook_platform)
