# Node unit tests of the page modules (no npm dependencies, a small fake DOM).
set(MYRELBROOK_JS_TESTS
  app-start
  event-stream
  fake-shell
  index-page
  launch-controller
  launcher-updater
  lifetime-scope
  local-api
  logo
  main-screen-renderer
  microsoft-sign-in
  news
  no-markup-insertion
  player-heads
  players-modal
  profile-picker
  scroll-cue
  servers
  session-controller
  settings-screen
  settings-validation
  skin-geometry
  skin-panel
  skin-renderer
  startup-page
  startup-progress
  ui-release
  ui-state
  window-controls)
myrelbrook_check_listed(tests/js .test.mjs ${MYRELBROOK_JS_TESTS})
foreach(_name ${MYRELBROOK_JS_TESTS})
  add_test(NAME js.${_name} COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/js/${_name}.test.mjs)
  set_tests_properties(js.${_name} PROPERTIES LABELS "unit;node" TIMEOUT 120)
endforeach()
