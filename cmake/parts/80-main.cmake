# Program start-up: the command line, the operating-system layer, the install and update stand-ins,
# the morvel program, and their tests (over a stand-in interpreter, and over the real one).
add_library(morvel_shell_lib STATIC
  src/shell.cpp src/options.cpp src/install.cpp src/start.cpp
  src/os/console.cpp src/os/folders.cpp src/os/instance.cpp src/os/ask.cpp src/os/window.cpp
  src/os/process.cpp src/os/signals.cpp)
target_link_libraries(morvel_shell_lib PUBLIC morvel_web_lib morvel_server_lib morvel_sound_lib Threads::Threads)

# main itself, compiled once for the program and for the test program with the stand-in interpreter.
add_library(morvel_main_obj OBJECT src/main.cpp)
target_include_directories(morvel_main_obj PRIVATE ${CMAKE_SOURCE_DIR}/stts-ffi/src)
set(MORVEL_MAIN_LIBS morvel_shell_lib morvel_server_lib morvel_sound_lib)

# The same start-up over a stand-in interpreter that says what it was asked to load.
add_executable(morvel_fake_live $<TARGET_OBJECTS:morvel_main_obj> tests/test_main_fake_live.cpp)
target_link_libraries(morvel_fake_live PRIVATE morvel_cpu_check ${MORVEL_MAIN_LIBS}
  vek_vad_lib vek_orsek_lib vek_ears_lib vek_words_lib morvel_neighbours vek_runtime vek_files Threads::Threads)

# The program: the interpreter with Orsek's own voice and the voice engine's flat interface.
set(MORVEL_PROGRAM_OK OFF)
if(TARGET morvel_live_lib AND TARGET vek_voice_lib AND TARGET stts_ffi)
  set(MORVEL_PROGRAM_OK ON)
endif()
if(MORVEL_PROGRAM_OK)
  add_executable(morvel $<TARGET_OBJECTS:morvel_main_obj>)
  target_link_libraries(morvel PRIVATE morvel_cpu_check ${MORVEL_MAIN_LIBS} morvel_live_lib vek_voice_lib stts_ffi
    Threads::Threads)
endif()

morvel_add_test(test_options tests/test_options.cpp LIBS morvel_shell_lib TIMEOUT 60)
morvel_add_test(test_main_parts tests/test_main_parts.cpp LIBS morvel_shell_lib TIMEOUT 120)
morvel_add_test(test_main tests/test_main.cpp LIBS morvel_maker vek_vad_lib vek_files TIMEOUT 300)
target_compile_definitions(test_main PRIVATE MORVEL_FAKE_LIVE_BIN="$<TARGET_FILE:morvel_fake_live>")
add_dependencies(test_main morvel_fake_live)
morvel_add_test(test_main_run tests/test_main_run.cpp LIBS morvel_maker vek_vad_lib vek_files TIMEOUT 300)
target_compile_definitions(test_main_run PRIVATE MORVEL_FAKE_LIVE_BIN="$<TARGET_FILE:morvel_fake_live>")
add_dependencies(test_main_run morvel_fake_live)
if(MORVEL_PROGRAM_OK)
  target_compile_definitions(test_main_run PRIVATE MORVEL_REAL_BIN="$<TARGET_FILE:morvel>")
  add_dependencies(test_main_run morvel)
endif()
