# src/app: program start-up (command line, shell, start, install and update stand-ins) over the
# operating-system layer; the morvel program; their tests (over a stand-in interpreter and over the
# real one) and the end-to-end replay.
# Update lists, checked downloads and program folder records (OpenSSL's libcrypto, libcurl). The update
# server and the public key the lists are signed with are build settings; the key's private half is kept
# by whoever signs the lists, never here.
set(MORVEL_UPDATE_HOST "update.morvel.app" CACHE STRING "The update server's host name")
set(MORVEL_UPDATE_KEY "58efcc29e038d40e592ecb8ee50f7e3dee628548dfd2aab0a3f55c0a071fd4467bda614cbf69ce73f61c0aeb8511825a39f266d5cc532d294dad9fdeb9c0ab41"
  CACHE STRING "The ECDSA P-256 public key of the update lists: X then Y, 128 lowercase hexadecimal characters")
add_library(morvel_update STATIC src/app/update_lists.cpp src/app/update_fetch.cpp src/app/update_records.cpp)
target_compile_definitions(morvel_update PRIVATE MORVEL_UPDATE_HOST="${MORVEL_UPDATE_HOST}"
  MORVEL_UPDATE_KEY="${MORVEL_UPDATE_KEY}")
target_link_libraries(morvel_update PUBLIC morvel_runtime_files morvel_os Threads::Threads)
morvel_layer(morvel_update app)
# Against a test HTTPS server of its own (OpenSSL): HTTPS and the lists' checks come to Windows later.
morvel_add_test(test_update tests/app/test_update.cpp LIBS morvel_update OpenSSL::SSL TIMEOUT 300 LINUX)
morvel_add_fuzz(update_list fuzz/update_list_fuzz.cpp LIBS morvel_update)
# The same hashing and signature checks on both systems, against vectors made outside the program.
morvel_add_test(test_update_signed tests/app/test_update_signed.cpp LIBS morvel_update TIMEOUT 60)

add_library(morvel_app STATIC
  src/app/shell.cpp src/app/options.cpp src/app/start.cpp src/app/start_checks.cpp src/app/start_tidy.cpp src/app/update_watch.cpp
  src/app/update_handover.cpp src/app/program_swap.cpp
  src/app/setup_install.cpp src/app/setup_server.cpp)
target_link_libraries(morvel_app PUBLIC morvel_web morvel_web_server morvel_sound morvel_update morvel_live_vad
  morvel_os Threads::Threads)
morvel_layer(morvel_app app)
# It holds the interpreter, whose code the program (or the stand-in's test program) links beside it.
target_include_directories(morvel_app PUBLIC $<TARGET_PROPERTY:morvel_live,INTERFACE_INCLUDE_DIRECTORIES>)

# main itself, compiled once for the program and for the test program with the stand-in interpreter.
add_library(morvel_app_main OBJECT src/app/main.cpp src/app/load_models.cpp)
target_include_directories(morvel_app_main PRIVATE ${CMAKE_SOURCE_DIR}/stts-ffi/src)
target_link_libraries(morvel_app_main PRIVATE morvel_app morvel_live)

# The same start-up over a stand-in interpreter that says what it was asked to load.
add_executable(morvel_fake_live $<TARGET_OBJECTS:morvel_app_main> tests/app/test_main_fake_live.cpp ${MORVEL_UTF8_RC})
target_link_libraries(morvel_fake_live PRIVATE morvel_runtime_cpu_check morvel_app
  morvel_live_vad morvel_orsek morvel_orsek_ears morvel_orsek_words morvel_gemma morvel_whisper Threads::Threads)

# The program: the interpreter with Orsek's own voice and the voice engine's flat interface.
if(TARGET stts_ffi)
  add_executable(morvel $<TARGET_OBJECTS:morvel_app_main> ${MORVEL_UTF8_RC})
  target_link_libraries(morvel PRIVATE morvel_runtime_cpu_check morvel_app morvel_live morvel_orsek_voice stts_ffi
    morvel_gemma morvel_whisper Threads::Threads)
endif()

morvel_add_test(test_options tests/app/test_options.cpp LIBS morvel_app TIMEOUT 60)
# The writers of files that must survive (records, terms, the program swap) through the one placing:
# two at once, and killed between steps (child processes of the test program itself).
morvel_add_test(test_placing tests/app/test_placing.cpp LIBS morvel_app TIMEOUT 300)
morvel_add_test(test_update_watch tests/app/test_update_watch.cpp LIBS morvel_app OpenSSL::SSL TIMEOUT 300 LINUX)
# The hand-over's private copy, with shell scripts as the staged programs.
morvel_add_test(test_handover tests/app/test_handover.cpp LIBS morvel_app OpenSSL::SSL TIMEOUT 120 LINUX)
morvel_add_test(test_setup tests/app/test_setup.cpp LIBS morvel_app OpenSSL::SSL TIMEOUT 300 LINUX)
# Runs a private D-Bus daemon (Debian's dbus-daemon) with a stand-in login manager of its own.
morvel_add_test(test_awake tests/app/test_awake.cpp LIBS morvel_app TIMEOUT 60 LINUX)
morvel_add_test(test_main_parts tests/app/test_main_parts.cpp LIBS morvel_app TIMEOUT 120)
# The program's start-up as a child process (POSIX processes, signals and pipes drive it).
if(NOT WIN32)
  morvel_add_test(test_main tests/app/test_main.cpp LIBS morvel_maker morvel_live_vad morvel_runtime_files TIMEOUT 300)
  target_compile_definitions(test_main PRIVATE MORVEL_FAKE_LIVE_BIN="$<TARGET_FILE:morvel_fake_live>")
  add_dependencies(test_main morvel_fake_live)
  morvel_add_test(test_main_update tests/app/test_main_update.cpp LIBS morvel_update OpenSSL::SSL TIMEOUT 300)
  target_compile_definitions(test_main_update PRIVATE MORVEL_FAKE_LIVE_BIN="$<TARGET_FILE:morvel_fake_live>")
  add_dependencies(test_main_update morvel_fake_live)
  morvel_add_test(test_main_run tests/app/test_main_run.cpp LIBS morvel_maker morvel_live_vad morvel_runtime_files TIMEOUT 300)
  target_compile_definitions(test_main_run PRIVATE MORVEL_FAKE_LIVE_BIN="$<TARGET_FILE:morvel_fake_live>"
    MORVEL_REAL_BIN="$<TARGET_FILE:morvel>")
  add_dependencies(test_main_run morvel_fake_live morvel)
  # The stop at a terminal: Ctrl-C once and twice, and the stop question answered in a terminal of its own.
  morvel_add_test(test_main_stop tests/app/test_main_stop.cpp TIMEOUT 300)
  target_compile_definitions(test_main_stop PRIVATE MORVEL_FAKE_LIVE_BIN="$<TARGET_FILE:morvel_fake_live>")
  add_dependencies(test_main_stop morvel_fake_live)
endif()

# End-to-end test: the real morvel program replays spoken Korean with the maker's tiny models, speaking
# with Sirel (once more with Orsek's own voice, once translating with a synthetic Gemma, once hearing with
# a synthetic Whisper); a listener checks
# the event stream, the transcript, the room screen in headless Chromium and the exit on SIGTERM. Written in Node (scripts/setup installs it).
find_program(MORVEL_E2E_NODE NAMES node nodejs)
if(WIN32)
  set(MORVEL_E2E_RUNS)  # the Windows program's replay: cmake/parts/71-windows.cmake
else()
  set(MORVEL_E2E_RUNS sirel old gemma whisper)
endif()
foreach(run ${MORVEL_E2E_RUNS})
  set(name e2e_replay)
  set(voice sirel)
  set(with_gemma 0)
  set(with_whisper 0)
  if(run STREQUAL "old")
    set(name e2e_replay_old_voice)
    set(voice old)
  elseif(run STREQUAL "gemma")
    set(name e2e_replay_gemma)
    set(with_gemma 1)
  elseif(run STREQUAL "whisper")
    set(name e2e_replay_whisper)
    set(with_whisper 1)
  endif()
  if(MORVEL_E2E_NODE)
    add_test(NAME ${name} COMMAND ${MORVEL_E2E_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/e2e.mjs
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  else()
    add_test(NAME ${name} COMMAND sh -c "echo 'SKIP: node is not installed'; exit 77")
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 600
    SKIP_RETURN_CODE 77
    LABELS e2e
    ENVIRONMENT "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};MORVEL_BIN=$<TARGET_FILE:morvel>;MORVEL_MAKER=$<TARGET_FILE:morvel-make-models>;MORVEL_E2E_VOICE=${voice};MORVEL_E2E_GEMMA=${with_gemma};MORVEL_E2E_WHISPER=${with_whisper}")
endforeach()

if(WIN32)
  return()  # the rest runs Linux programs and Linux browsers
endif()

# scripts/build keeps the generator of an existing build folder and builds only what it is asked for.
add_test(NAME scripts_build_keeps_generator
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/scripts/build_keeps_generator.sh ${CMAKE_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/build-make-check)
set_tests_properties(scripts_build_keeps_generator PROPERTIES TIMEOUT 300)

# The setup page in headless chromium: the real setup over the test update server.
add_executable(setup_test_server tests/web/setup_test_server.cpp)
target_include_directories(setup_test_server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(setup_test_server PRIVATE morvel_app OpenSSL::SSL)
add_test(NAME test_setup_browser
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/web/run-tests.sh ${CMAKE_SOURCE_DIR}/tests/web/setup.test.mjs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/web)
set_tests_properties(test_setup_browser PROPERTIES TIMEOUT 600 LABELS "web;browser" PROCESSORS 2 SKIP_RETURN_CODE 77
  ENVIRONMENT "MORVEL_SETUP_TEST_SERVER=$<TARGET_FILE:setup_test_server>;MORVEL_CHROMIUM=/usr/bin/chromium;MORVEL_WEB_ARTIFACTS=${CMAKE_BINARY_DIR}/web-artifacts")

# scripts/demo's phones line says what is true before and after "Allow phones" (it runs the demo whole:
# set-up and build have nothing to do by then).
add_test(NAME scripts_demo_phones
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/scripts/demo_phones.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
          $<TARGET_FILE:morvel-make-models> ${CMAKE_BINARY_DIR}/demo-phones-check)
set_tests_properties(scripts_demo_phones PROPERTIES TIMEOUT 900)

# scripts/fuzz sizes the inputs of each target to its largest seed.
add_test(NAME scripts_fuzz_max_len
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/scripts/fuzz_max_len.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:morvel-make-models>
          ${CMAKE_BINARY_DIR}/fuzz-max-len-check)
set_tests_properties(scripts_fuzz_max_len PROPERTIES TIMEOUT 120)

# What checking staged update files costs at a start: hashing against a remembered check.
morvel_add_bench(bench_staged bench/bench_staged.cpp LIBS morvel_app)

# Every kind of file the program reads, as a pipe, a folder, an endless device and past its size cap.
morvel_add_test(test_file_kinds tests/app/test_file_kinds.cpp
  LIBS morvel_app morvel_live_vad morvel_whisper_own stts morvel_runtime_files TIMEOUT 300)
