# The launcher once more, linked with the committed test key in place of the
# product key: only the key unit differs. Update end-to-end tests run it.
set(MYRELBROOK_TEST_UPDATER_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTM4NUFEMjkyNkFGQjM5OApSV1NZczY4bUthMkZFejNlQWZHOEUxZVdmam5SVjd5ejlwOHQ1a1MrdUlLdDFRL0QvYnZFSzQwYQo=")
add_executable(myrelbrook-launcher-testkey ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/config/updater_key.cpp)
target_compile_definitions(myrelbrook-launcher-testkey PRIVATE
  MYRELBROOK_UPDATER_PUBLIC_KEY="${MYRELBROOK_TEST_UPDATER_PUBLIC_KEY}")
target_link_libraries(myrelbrook-launcher-testkey PRIVATE myrelbrook_core myrelbrook_platform)
