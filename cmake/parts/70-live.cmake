# The interpreter (morvel_live): object and loading, loop, hearing, sentences, translating, said
# sentences and the voice thread. The library leaves the Sirel engine's flat interface (stts_*) and
# Orsek's own voice unresolved: a program links stts_ffi (and the own voice's library), while the
# tests link scripted fakes of both in their place.
add_library(morvel_live_lib STATIC
  src/live.cpp src/live_loop.cpp src/live_hear.cpp src/live_sentences.cpp src/live_translate.cpp
  src/live_said.cpp src/live_voice.cpp src/live_own_voice.cpp src/os/cpus.cpp)
target_include_directories(morvel_live_lib PUBLIC ${CMAKE_SOURCE_DIR}/stts-ffi/src)
target_link_libraries(morvel_live_lib PUBLIC vek_orsek_lib vek_ears_lib vek_words_lib vek_vad_lib morvel_text
  morvel_neighbours vek_runtime vek_files Threads::Threads)

# Test-only stand-ins: the scripted stts_* engine and a scripted own voice (talker, code generator and
# codec decoder).
add_library(morvel_live_fakes STATIC tests/fakes/fake_stts.cpp tests/fakes/fake_talk.cpp)
target_link_libraries(morvel_live_fakes PUBLIC vek_words_lib vek_runtime)
target_include_directories(morvel_live_fakes PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/stts-ffi/src)

morvel_add_test(test_live tests/test_live.cpp
  LIBS morvel_live_lib morvel_live_fakes morvel_maker vek_files TIMEOUT 300 LABELS live)
morvel_add_test(test_live_voice tests/test_live_voice.cpp
  LIBS morvel_live_lib morvel_live_fakes morvel_maker vek_files TIMEOUT 300 LABELS live)

# Hearing speed of the whole loop (bench/pipeline.sh speaks its sound with espeak-ng). The scripted
# voice engine stands in for Sirel: English is heard, so nothing is voiced.
morvel_add_bench(bench_pipeline bench/bench_pipeline.cpp
  LIBS morvel_live_lib morvel_live_fakes morvel_maker vek_files)
