# src/sound: microphone and loopback capture (the PulseAudio backend in src/os), the resampler, the WAV
# reader and the WAV feeder; the scripted capture fake for tests; their tests.
add_library(morvel_sound STATIC src/sound/mic.cpp src/sound/sound.cpp)
target_link_libraries(morvel_sound PUBLIC morvel_os Threads::Threads)
morvel_layer(morvel_sound sound)

add_library(morvel_sound_fake STATIC tests/fakes/capture_fake.cpp)
target_link_libraries(morvel_sound_fake PUBLIC morvel_sound)
target_include_directories(morvel_sound_fake PUBLIC ${CMAKE_SOURCE_DIR}/tests)

# Linux: they read what they print through memory streams (and a FIFO).
morvel_add_test(test_resampler tests/sound/test_resampler.cpp LIBS morvel_sound TIMEOUT 120 LABELS sound LINUX)
morvel_add_test(test_wav tests/sound/test_wav.cpp LIBS morvel_sound TIMEOUT 120 LABELS sound LINUX)
morvel_add_test(test_mic tests/sound/test_mic.cpp LIBS morvel_sound_fake TIMEOUT 120 LABELS sound)
# How the replay names its file, on both systems (under Wine in a folder with Korean letters).
morvel_add_test(test_wav_shown tests/sound/test_wav_shown.cpp LIBS morvel_sound TIMEOUT 60 LABELS sound)
# Runs a private pulseaudio server of its own (the Debian package pulseaudio; pactl from pulseaudio-utils).
if(NOT WIN32)
  pkg_check_modules(MORVEL_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  morvel_add_test(test_pulse tests/sound/test_pulse.cpp LIBS morvel_sound PkgConfig::MORVEL_PULSE_SIMPLE
    TIMEOUT 180 LABELS sound)
endif()

if(WIN32)
  # Core Audio under Wine, fed by a PulseAudio server that the test script starts itself.
  add_executable(wasapi_probe tests/sound/wasapi_probe.cpp)
  target_link_libraries(wasapi_probe PRIVATE morvel_sound Threads::Threads)
  target_include_directories(wasapi_probe PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The same backend against stand-in COM devices: what Wine cannot show (loopback, refusals, formats).
  morvel_add_test(test_capture_wasapi tests/sound/test_capture_wasapi.cpp LIBS morvel_sound TIMEOUT 120 LABELS sound)
  add_test(NAME test_wasapi_wine COMMAND ${CMAKE_SOURCE_DIR}/tests/sound/wasapi_wine.sh $<TARGET_FILE:wasapi_probe>)
  set_tests_properties(test_wasapi_wine PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS sound
    ENVIRONMENT "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()

morvel_add_fuzz(wav fuzz/wav_fuzz.cpp LIBS morvel_sound)

morvel_add_bench(bench_resampler bench/bench_resampler.cpp LIBS morvel_sound)
