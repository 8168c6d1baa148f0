# src/web: the web server with its event stream and senders, transcripts, LAN addresses, QR codes, the
# web API's request handlers and the served pages (src/web/pages, embedded at build time); their tests,
# the browser tests (headless Chromium driven from Node) and the request parser's fuzz target.
add_library(morvel_web_server STATIC
  src/web/server.cpp src/web/request.cpp src/web/slots.cpp src/web/events.cpp src/web/transcript.cpp src/web/net.cpp src/web/qr.cpp)
target_link_libraries(morvel_web_server PUBLIC morvel_os Threads::Threads)
morvel_layer(morvel_web_server web runtime)  # runtime: the header-only UTF-8 check

set(MORVEL_WEB_FILES
  ${CMAKE_SOURCE_DIR}/src/web/pages/phone.html
  ${CMAKE_SOURCE_DIR}/src/web/pages/screen.html
  ${CMAKE_SOURCE_DIR}/src/web/pages/loading.html
  ${CMAKE_SOURCE_DIR}/src/web/pages/worklet.js
  ${CMAKE_SOURCE_DIR}/src/web/pages/setup.html
  ${CMAKE_SOURCE_DIR}/src/web/pages/favicon.svg)
set(MORVEL_WEB_EMBEDDED ${CMAKE_BINARY_DIR}/generated/web_files.cpp)
add_custom_command(
  OUTPUT ${MORVEL_WEB_EMBEDDED}
  COMMAND ${CMAKE_COMMAND} -DOUT=${MORVEL_WEB_EMBEDDED} "-DFILES=${MORVEL_WEB_FILES}"
          -P ${CMAKE_SOURCE_DIR}/cmake/web-embed.cmake
  DEPENDS ${MORVEL_WEB_FILES} ${CMAKE_SOURCE_DIR}/cmake/web-embed.cmake
  COMMENT "Embedding the web pages"
  VERBATIM)

add_library(morvel_web STATIC src/web/web_api.cpp ${MORVEL_WEB_EMBEDDED})
target_link_libraries(morvel_web PUBLIC morvel_web_server morvel_sound morvel_live_text Threads::Threads)

morvel_add_test(test_qr tests/web/test_qr.cpp LIBS morvel_web_server TIMEOUT 300)
morvel_add_test(test_net tests/web/test_net.cpp LIBS morvel_web_server TIMEOUT 60)
# The transcript writer (a full disk is played with a file-size limit, on Linux only).
morvel_add_test(test_transcript tests/web/test_transcript.cpp LIBS morvel_web_server TIMEOUT 60)
morvel_add_test(test_server tests/web/test_server.cpp LIBS morvel_web_server TIMEOUT 240)
# The server's slot policy, without sockets.
morvel_add_test(test_slots tests/web/test_slots.cpp LIBS morvel_web_server TIMEOUT 60)
morvel_add_test(test_events tests/web/test_events.cpp LIBS morvel_web_server TIMEOUT 120)
# Deadlines against silent and stalled peers: the sockets, the server and start-up's port probe (from
# morvel_app), under Wine too.
morvel_add_test(test_deadlines tests/web/test_deadlines.cpp LIBS morvel_app TIMEOUT 120 LABELS web)
morvel_add_test(test_web_api tests/web/test_web_api.cpp LIBS morvel_web morvel_sound_fake TIMEOUT 120 LABELS web)
target_compile_definitions(test_web_api PRIVATE MORVEL_WEB_DIR="${CMAKE_SOURCE_DIR}/src/web/pages")
morvel_add_bench(bench_events bench/bench_events.cpp LIBS morvel_web_server)

morvel_add_fuzz(http fuzz/http_fuzz.cpp LIBS morvel_web_server)

# Browser tests: the real handlers in a test server program, driven through headless Debian chromium
# by playwright-core (tests/web/node_modules, installed by scripts/setup). Linux: the browser runs there.
if(WIN32)
  return()
endif()
add_executable(web_test_server tests/web/web_test_server.cpp)
# The app layer's state and handlers over the real, unloaded interpreter.
target_link_libraries(web_test_server PRIVATE morvel_runtime_cpu_check morvel_app morvel_live morvel_orsek_voice stts_ffi
  morvel_gemma morvel_whisper morvel_sound_fake)
find_program(MORVEL_NODE node)
if(NOT MORVEL_NODE)
  set(MORVEL_NODE node)
endif()
add_test(NAME test_web_browser
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/web/run-tests.sh
          ${CMAKE_SOURCE_DIR}/tests/web/loading.test.mjs
          ${CMAKE_SOURCE_DIR}/tests/web/phone.test.mjs
          ${CMAKE_SOURCE_DIR}/tests/web/screen.test.mjs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/web)
set_tests_properties(test_web_browser PROPERTIES TIMEOUT 600 LABELS "web;browser" PROCESSORS 3 SKIP_RETURN_CODE 77
  ENVIRONMENT "MORVEL_WEB_TEST_SERVER=$<TARGET_FILE:web_test_server>;MORVEL_CHROMIUM=/usr/bin/chromium;MORVEL_WEB_ARTIFACTS=${CMAKE_BINARY_DIR}/web-artifacts")
