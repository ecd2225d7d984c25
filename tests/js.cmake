# Node unit tests of the page modules (no npm dependencies, a small fake DOM).
set(MYRELBROOK_JS_TESTS
  frame/app-start
  frame/event-stream
  frame/fake-shell
  frame/index-page
  frame/lifetime-scope
  frame/local-api
  frame/logo
  frame/no-markup-insertion
  frame/scroll-cue
  frame/ui-release
  frame/window-controls
  main/launch-controller
  main/main-screen-renderer
  main/news
  main/player-heads
  main/players-modal
  main/profile-picker
  main/servers
  main/ui-state
  session/microsoft-sign-in
  session/session-controller
  settings/launcher-updater
  settings/settings-screen
  settings/settings-validation
  skins/skin-geometry
  skins/skin-panel
  skins/skin-renderer
  splash/startup-page
  splash/startup-progress)
# Tests live in one folder per screen, as the modules do; none is left at the top.
myrelbrook_check_listed(tests/js .test.mjs)
foreach(_folder frame main session settings skins splash)
  set(_in_folder)
  foreach(_entry ${MYRELBROOK_JS_TESTS})
    if(_entry MATCHES "^${_folder}/(.+)$")
      list(APPEND _in_folder ${CMAKE_MATCH_1})
    endif()
  endforeach()
  myrelbrook_check_listed(tests/js/${_folder} .test.mjs ${_in_folder})
endforeach()
foreach(_entry ${MYRELBROOK_JS_TESTS})
  get_filename_component(_name ${_entry} NAME)
  add_test(NAME js.${_name} COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/js/${_entry}.test.mjs)
  set_tests_properties(js.${_name} PROPERTIES LABELS "unit;node" TIMEOUT 120)
endforeach()
