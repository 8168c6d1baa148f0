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

# A Korean user's run: a Wine prefix of the test's own whose Documents folder has Korean letters; no --wav,
# the talk arrives as a browser's microphone sends it, and the transcript must land in Documents\Morvel.
if(MORVEL_E2E_NODE AND TARGET morvel)
  add_test(NAME e2e_documents_windows COMMAND ${MORVEL_E2E_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/e2e.mjs
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
else()
  add_test(NAME e2e_documents_windows COMMAND sh -c "echo 'SKIP: node or morvel.exe is missing'; exit 77")
endif()
set_tests_properties(e2e_documents_windows PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS e2e
  ENVIRONMENT "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};MORVEL_BIN=$<$<TARGET_EXISTS:morvel>:$<TARGET_FILE:morvel>>;MORVEL_MAKER=$<TARGET_FILE:morvel-make-models>;MORVEL_E2E_VOICE=old;MORVEL_E2E_WINE=${CMAKE_SOURCE_DIR}/scripts/wine-run;MORVEL_E2E_DOCUMENTS=1;MORVEL_WINEPREFIX=${CMAKE_BINARY_DIR}/wine-documents")

# The Windows downloads over WinHTTP under Wine, against the HTTPS test server of
# tests/scripts/wine_https_test.sh (its authority given to the program for the run).
add_executable(test_update_winhttp tests/app/test_update_winhttp.cpp)
target_link_libraries(test_update_winhttp PRIVATE morvel_update GTest::gtest GTest::gtest_main bcrypt
  Threads::Threads)
target_include_directories(test_update_winhttp PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(test_update_winhttp PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/windows_compat.h)
add_test(NAME test_update_winhttp
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/scripts/wine_https_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:test_update_winhttp>
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(test_update_winhttp PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
  ENVIRONMENT "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}")
# The update watcher over WinHTTP against the same server: a staged file that changed is fetched again.
add_executable(test_update_watch_windows tests/app/test_update_watch_windows.cpp ${MORVEL_UTF8_RC})
target_link_libraries(test_update_watch_windows PRIVATE morvel_app GTest::gtest GTest::gtest_main bcrypt
  Threads::Threads)
target_include_directories(test_update_watch_windows PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(test_update_watch_windows PRIVATE
  -include ${CMAKE_SOURCE_DIR}/tests/support/windows_compat.h)
add_test(NAME test_update_watch_windows
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/scripts/wine_https_test.sh ${CMAKE_SOURCE_DIR}
          $<TARGET_FILE:test_update_watch_windows>
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(test_update_watch_windows PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
  ENVIRONMENT "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}")

# The Windows install under Wine: registry entry, shortcuts, the elevated jobs' command lines through
# stand-ins for "runas" and the system's tools, and the uninstall.
morvel_add_test(test_setup_windows tests/app/test_setup_windows.cpp LIBS morvel_app ole32 uuid shell32 advapi32
  TIMEOUT 120)
# The one-copy lock's access list: the user's own, whatever the token's default.
morvel_add_test(test_instance_windows tests/os/test_instance_windows.cpp LIBS morvel_os advapi32 TIMEOUT 60)

# The update hand-over on Windows: a stand-in staged program that records its arguments (UTF-8 as its
# code page, for a record file in a folder with Korean letters).
add_executable(morvel_stand_in tests/app/stand_in_program.cpp ${MORVEL_UTF8_RC})
target_link_libraries(morvel_stand_in PRIVATE shell32)
morvel_add_test(test_handover_windows tests/app/test_handover_windows.cpp LIBS morvel_app bcrypt TIMEOUT 120)
# A handed-over stand-in that says how phones' access is judged for it.
add_executable(morvel_phones_probe tests/app/phones_probe.cpp ${MORVEL_UTF8_RC})
target_link_libraries(morvel_phones_probe PRIVATE morvel_app)
target_compile_definitions(test_handover_windows PRIVATE MORVEL_STAND_IN_BIN="$<TARGET_FILE:morvel_stand_in>"
  MORVEL_PHONES_PROBE_BIN="$<TARGET_FILE:morvel_phones_probe>")
add_dependencies(test_handover_windows morvel_stand_in morvel_phones_probe)
target_compile_definitions(test_setup_windows PRIVATE MORVEL_STAND_IN_BIN="$<TARGET_FILE:morvel_stand_in>")
add_dependencies(test_setup_windows morvel_stand_in)

# Log-off and shut-down reach the stop handler through the hidden session window: a Wine prefix of its
# own with the null display driver, since Wine makes no top-level window without a display.
morvel_add_test(test_session_windows tests/os/test_session_windows.cpp LIBS morvel_os TIMEOUT 120)
set_tests_properties(test_session_windows PROPERTIES ENVIRONMENT
  "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};MORVEL_WINEPREFIX=${CMAKE_BINARY_DIR}/wine-desktop;MORVEL_WINE_GRAPHICS=null")

# The console left by a program that had it alone, and the log of a copy started without one: copies of
# the test in consoles of their own, in the session test's Wine prefix (a console needs a display driver).
morvel_add_test(test_console_windows tests/os/test_console_windows.cpp LIBS morvel_os TIMEOUT 120)
set_tests_properties(test_console_windows PROPERTIES ENVIRONMENT
  "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};MORVEL_WINEPREFIX=${CMAKE_BINARY_DIR}/wine-desktop;MORVEL_WINE_GRAPHICS=null")
# Start-up under Wine as a Korean user meets it: the program with the stand-in interpreter, its shown
# paths and its notes, and a second start after a hand-over to a staged newer program (signed with CNG),
# whose window a stand-in Edge records. One program, so no two of its runs meet at the one-copy lock.
morvel_add_test(test_main_windows tests/app/test_main_windows.cpp tests/app/test_main_update_windows.cpp
  LIBS morvel_app bcrypt TIMEOUT 200)
target_compile_definitions(test_main_windows PRIVATE MORVEL_FAKE_LIVE_BIN="$<TARGET_FILE:morvel_fake_live>"
  MORVEL_STAND_IN_BIN="$<TARGET_FILE:morvel_stand_in>")
add_dependencies(test_main_windows morvel_fake_live morvel_stand_in)

# DLLs another user could plant beside the program under the names of the DLLs of Windows it uses that are
# not KnownDLLs, and of one that Windows could load on its behalf: one small DLL per name (exporting what
# the program takes from it) that leaves a mark when it loads. Run from an update-like and an install
# folder, neither the program nor the operating-system layer's calls that need those DLLs may load one.
set(MORVEL_PLANTED_avrt AvSetMmThreadCharacteristicsW AvRevertMmThreadCharacteristics)
set(MORVEL_PLANTED_DLLS)
foreach(dll ${MORVEL_DELAY_DLLS} avrt dwmapi)
  set(names ${MORVEL_DELAY_${dll}} ${MORVEL_PLANTED_${dll}})
  list(TRANSFORM names APPEND "=planted_function")
  list(JOIN names "\n" exports)
  set(def ${CMAKE_BINARY_DIR}/planted/${dll}.def)
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n" @ONLY)
  add_library(planted_${dll} SHARED tests/os/planted_dll.cpp ${def})
  set_target_properties(planted_${dll} PROPERTIES OUTPUT_NAME ${dll} PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/planted ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/planted/lib)
  list(APPEND MORVEL_PLANTED_DLLS planted_${dll})
endforeach()
add_executable(system_dll_probe tests/os/system_dll_probe.cpp)
target_link_libraries(system_dll_probe PRIVATE morvel_os)
if(TARGET morvel)
  # What the program imports at start: KnownDLLs and API sets only.
  add_test(NAME test_known_imports_windows
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/os/known_imports.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:morvel>)
  morvel_add_test(test_system_dlls_windows tests/os/test_system_dlls_windows.cpp LIBS morvel_os TIMEOUT 200)
  target_compile_definitions(test_system_dlls_windows PRIVATE MORVEL_BIN="$<TARGET_FILE:morvel>"
    MORVEL_DLL_PROBE_BIN="$<TARGET_FILE:system_dll_probe>" MORVEL_PLANTED_DIR="${CMAKE_BINARY_DIR}/planted")
  add_dependencies(test_system_dlls_windows morvel system_dll_probe ${MORVEL_PLANTED_DLLS})
endif()
