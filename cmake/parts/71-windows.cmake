# The Windows program end to end under Wine: morvel.exe replays spoken Korean with the maker's tiny
# models (written by the Windows maker) and serves its pages on loopback; the same Linux listener and
# headless Chromium as the Linux replay read the captions from "/events" and the room screen.
if(NOT WIN32)
  return()
endif()
find_program(MORVEL_E2E_NODE NAMES node nodejs)
foreach(run sirel old)
  set(name e2e_replay_windows)
  set(voice sirel)
  if(run STREQUAL "old")
    set(name e2e_replay_windows_old_voice)
    set(voice old)
  endif()
  if(MORVEL_E2E_NODE AND TARGET morvel)
    add_test(NAME ${name} COMMAND ${MORVEL_E2E_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/e2e.mjs
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  else()
    add_test(NAME ${name} COMMAND sh -c "echo 'SKIP: node or morvel.exe is missing'; exit 77")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS e2e
    ENVIRONMENT "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};MORVEL_BIN=$<$<TARGET_EXISTS:morvel>:$<TARGET_FILE:morvel>>;MORVEL_MAKER=$<TARGET_FILE:morvel-make-models>;MORVEL_E2E_VOICE=${voice};MORVEL_E2E_WINE=${CMAKE_SOURCE_DIR}/scripts/wine-run")
endforeach()
