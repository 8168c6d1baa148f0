# Program start-up: the command line, the operating-system layer, the install and update stand-ins,
# the morvel program, and their tests (over a stand-in interpreter, and over the real one).
add_library(morvel_shell_lib STATIC
  src/shell.cpp src/options.cpp src/install.cpp src/start.cpp
  src/os/console.cpp src/os/folders.cpp src/os/instance.cpp src/os/ask.cpp src/os/window.cpp
  src/os/process.cpp src/os/signals.cpp)
target_link_libraries(morvel_shell_lib PUBLIC morvel_sound_lib Threads::Threads)

# main itself, compiled once for the program and for the test program with the stand-in interpreter.
add_library(morvel_main_obj OBJECT src/main.cpp)
target_include_directories(morvel_main_obj PRIVATE ${CMAKE_SOURCE_DIR}/stts-ffi/src)

set(MORVEL_MAIN_LIBS morvel_shell_lib morvel_server_lib morvel_sound_lib)

add_executable(morvel_fake_live $<TARGET_OBJECTS:morvel_main_obj> tests/test_main_fake_live.cpp)
target_link_libraries(morvel_fake_live PRIVATE morvel_cpu_check ${MORVEL_MAIN_LIBS}
  vek_vad_lib vek_orsek_lib vek_ears_lib vek_words_lib morvel_neighbours vek_runtime vek_files Threads::Threads)
