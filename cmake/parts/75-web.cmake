# The web service's request handlers and the served pages (src/web/, embedded at build time), with the
# handler tests and the browser tests (headless Chromium driven from Node).
set(MORVEL_WEB_FILES
  ${CMAKE_SOURCE_DIR}/src/web/phone.html
  ${CMAKE_SOURCE_DIR}/src/web/screen.html
  ${CMAKE_SOURCE_DIR}/src/web/loading.html
  ${CMAKE_SOURCE_DIR}/src/web/worklet.js)
set(MORVEL_WEB_EMBEDDED ${CMAKE_BINARY_DIR}/generated/web_files.cpp)
add_custom_command(
  OUTPUT ${MORVEL_WEB_EMBEDDED}
  COMMAND ${CMAKE_COMMAND} -DOUT=${MORVEL_WEB_EMBEDDED} "-DFILES=${MORVEL_WEB_FILES}"
          -P ${CMAKE_SOURCE_DIR}/cmake/web-embed.cmake
  DEPENDS ${MORVEL_WEB_FILES} ${CMAKE_SOURCE_DIR}/cmake/web-embed.cmake
  COMMENT "Embedding the web pages"
  VERBATIM)

add_library(morvel_web_lib STATIC src/web_api.cpp ${MORVEL_WEB_EMBEDDED})
target_link_libraries(morvel_web_lib PUBLIC morvel_server_lib morvel_sound_lib Threads::Threads)

morvel_add_test(test_web_api tests/test_web_api.cpp LIBS morvel_web_lib TIMEOUT 120 LABELS web)
target_compile_definitions(test_web_api PRIVATE MORVEL_WEB_DIR="${CMAKE_SOURCE_DIR}/src/web")

# Browser tests: the real handlers in a test server program, driven through headless Debian chromium
# by playwright-core (tests/web/node_modules, installed by scripts/setup).
add_executable(web_test_server tests/web/web_test_server.cpp)
target_link_libraries(web_test_server PRIVATE morvel_web_lib)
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
