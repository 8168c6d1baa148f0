# Sound input: microphone and loopback capture (PulseAudio backend and a scripted fake), the resampler,
# the WAV reader and the WAV feeder.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MORVEL_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(MORVEL_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)

add_library(morvel_sound_lib STATIC
  src/mic.cpp
  src/sound.cpp
  src/os/capture_pulse.cpp
  src/os/capture_fake.cpp)
target_link_libraries(morvel_sound_lib PUBLIC PkgConfig::MORVEL_PULSE Threads::Threads)

morvel_add_test(test_resampler tests/test_resampler.cpp LIBS morvel_sound_lib TIMEOUT 120 LABELS sound)
morvel_add_test(test_wav tests/test_wav.cpp LIBS morvel_sound_lib TIMEOUT 120 LABELS sound)
morvel_add_test(test_mic tests/test_mic.cpp LIBS morvel_sound_lib TIMEOUT 120 LABELS sound)
# Runs a private pulseaudio server of its own (the Debian package pulseaudio; pactl from pulseaudio-utils).
morvel_add_test(test_pulse tests/test_pulse.cpp LIBS morvel_sound_lib PkgConfig::MORVEL_PULSE_SIMPLE
  TIMEOUT 180 LABELS sound)
