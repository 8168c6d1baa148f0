# End-to-end test: the real morvel program replays spoken Korean with the maker's tiny models and Orsek's
# own voice; a listener checks the event stream, the transcript, the room screen in headless Chromium and
# the exit on SIGTERM. Written in Node (scripts/setup installs it); it reports skipped (77) while the
# program is not built.
find_program(MORVEL_E2E_NODE NAMES node nodejs)
if(TARGET morvel)
  set(MORVEL_E2E_BIN $<TARGET_FILE:morvel>)
else()
  set(MORVEL_E2E_BIN ${CMAKE_BINARY_DIR}/morvel)
endif()
if(MORVEL_E2E_NODE)
  add_test(NAME e2e_replay COMMAND ${MORVEL_E2E_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/e2e.mjs
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
else()
  add_test(NAME e2e_replay COMMAND sh -c "echo 'SKIP: node is not installed'; exit 77")
endif()
set_tests_properties(e2e_replay PROPERTIES
  TIMEOUT 600
  SKIP_RETURN_CODE 77
  LABELS e2e
  ENVIRONMENT "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};MORVEL_BIN=${MORVEL_E2E_BIN};MORVEL_MAKER=$<TARGET_FILE:morvel-make-models>")
