# scripts/setup itself: two at once in a copy of the tree, then a repair (npm ci from npm's registry or cache).
add_test(NAME setup.concurrent COMMAND ${CMAKE_SOURCE_DIR}/tests/harness/setup-concurrent.sh)
set_tests_properties(setup.concurrent PROPERTIES LABELS setup TIMEOUT 600)
