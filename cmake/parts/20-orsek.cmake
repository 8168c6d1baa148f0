# src/orsek: Orsek's word list, language model (loading, memory states, per-token, paired and batch
# passes, skill add-on, input recorder), ears, own voice and periphery (memory codec, snapshots, table
# benchmark); their model-file writers, the probe tool, tests and benchmarks.

# Word list: byte-level BPE with generated code-point tables (the generator is built from ICU; the
# library itself does not use ICU).
add_library(morvel_orsek_words STATIC src/orsek/words.cpp src/orsek/words_tables.cpp)
target_link_libraries(morvel_orsek_words PUBLIC morvel_runtime_files)
morvel_layer(morvel_orsek_words orsek)

# The language model.
add_library(morvel_orsek STATIC src/orsek/orsek_load.cpp src/orsek/orsek_state.cpp src/orsek/orsek_step.cpp
  src/orsek/orsek_pair.cpp src/orsek/orsek_batch.cpp src/orsek/skill.cpp src/orsek/recorder.cpp)
target_link_libraries(morvel_orsek PUBLIC morvel_runtime Threads::Threads)
morvel_layer(morvel_orsek orsek)

# The ears (audio encoder of orsek-mm.gguf).
add_library(morvel_orsek_ears STATIC src/orsek/ears_load.cpp src/orsek/ears_encode.cpp src/orsek/ears_front.cpp
  src/orsek/ears_blocks.cpp src/orsek/ears_kernels.cpp)
morvel_kernel_files(src/orsek/ears_kernels.cpp)
target_link_libraries(morvel_orsek_ears PUBLIC morvel_runtime Threads::Threads)
morvel_layer(morvel_orsek_ears orsek)

# Periphery: memory codec, compact snapshots, the table benchmark.
add_library(morvel_orsek_periphery STATIC src/orsek/codec_mem.cpp src/orsek/snapshot.cpp src/orsek/table_bench.cpp)
target_link_libraries(morvel_orsek_periphery PUBLIC morvel_orsek)
morvel_kernel_files(src/orsek/codec_mem.cpp src/orsek/snapshot.cpp src/orsek/table_bench.cpp)

# Own voice: talker and speech prompts, code generator, codec decoder.
add_library(morvel_orsek_voice STATIC src/orsek/talk.cpp src/orsek/voice.cpp src/orsek/codec.cpp
  src/orsek/codec_step.cpp)
target_link_libraries(morvel_orsek_voice PUBLIC morvel_orsek morvel_orsek_words)

target_sources(morvel_maker PRIVATE
  ${CMAKE_SOURCE_DIR}/tools/maker/words_maker.cpp ${CMAKE_SOURCE_DIR}/tools/maker/orsek_maker.cpp
  ${CMAKE_SOURCE_DIR}/tools/maker/ears_maker.cpp ${CMAKE_SOURCE_DIR}/tools/maker/periphery_maker.cpp
  ${CMAKE_SOURCE_DIR}/tools/maker/voice_maker.cpp)

add_executable(orsek-probe tools/orsek_probe.cpp)
target_link_libraries(orsek-probe PRIVATE morvel_orsek)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND NOT WIN32)
  pkg_check_modules(WORDS_ICU_UC QUIET IMPORTED_TARGET icu-uc)
endif()
if(WORDS_ICU_UC_FOUND)
  add_executable(gen_words_tables tools/gen_words_tables.cpp)
  morvel_layer(gen_words_tables orsek)
  target_link_libraries(gen_words_tables PRIVATE PkgConfig::WORDS_ICU_UC)
  # The committed tables must be what the generator writes.
  add_test(NAME words_tables_generated
    COMMAND gen_words_tables --check ${CMAKE_SOURCE_DIR}/src/orsek/words_tables.cpp)
  set_tests_properties(words_tables_generated PROPERTIES TIMEOUT 120)
elseif(NOT WIN32)
  message(WARNING "icu-uc not found: gen_words_tables and its test are not built")
endif()

set(ORSEK_TEST_LIBS morvel_maker morvel_runtime_files)
morvel_add_test(test_words tests/orsek/test_words.cpp LIBS morvel_orsek_words ${ORSEK_TEST_LIBS} TIMEOUT 300)
morvel_add_test(test_orsek tests/orsek/test_orsek.cpp LIBS morvel_orsek ${ORSEK_TEST_LIBS} TIMEOUT 300)
morvel_add_test(test_orsek_state tests/orsek/test_orsek_state.cpp LIBS morvel_orsek ${ORSEK_TEST_LIBS} TIMEOUT 300)
morvel_add_test(test_ears tests/orsek/test_ears.cpp LIBS morvel_orsek_ears ${ORSEK_TEST_LIBS} TIMEOUT 300 LABELS ears)
morvel_add_test(test_ears_kernels tests/orsek/test_ears_kernels.cpp LIBS morvel_orsek_ears ${ORSEK_TEST_LIBS} TIMEOUT 120 LABELS ears)
morvel_kernel_files(tests/orsek/test_ears_kernels.cpp)
morvel_add_test(test_codec_mem tests/orsek/test_codec_mem.cpp LIBS morvel_orsek_periphery ${ORSEK_TEST_LIBS} TIMEOUT 120)
morvel_add_test(test_snapshot tests/orsek/test_snapshot.cpp LIBS morvel_orsek_periphery ${ORSEK_TEST_LIBS} TIMEOUT 300)
morvel_add_test(test_skill tests/orsek/test_skill.cpp LIBS morvel_orsek ${ORSEK_TEST_LIBS} TIMEOUT 300)
morvel_add_test(test_recorder tests/orsek/test_recorder.cpp LIBS morvel_orsek ${ORSEK_TEST_LIBS} TIMEOUT 300)
morvel_add_test(test_table_bench tests/orsek/test_table_bench.cpp LIBS morvel_orsek_periphery ${ORSEK_TEST_LIBS} TIMEOUT 300)
morvel_add_test(test_voice tests/orsek/test_voice.cpp LIBS morvel_orsek_voice morvel_orsek_ears ${ORSEK_TEST_LIBS} TIMEOUT 300 LABELS voice)
morvel_add_test(test_codec tests/orsek/test_codec.cpp LIBS morvel_orsek_voice ${ORSEK_TEST_LIBS} TIMEOUT 300 LABELS voice)
morvel_add_test(test_talk tests/orsek/test_talk.cpp LIBS morvel_orsek_voice ${ORSEK_TEST_LIBS} TIMEOUT 300 LABELS voice)

morvel_add_bench(bench_words bench/bench_words.cpp LIBS morvel_orsek_words ${ORSEK_TEST_LIBS})
morvel_add_bench(bench_orsek bench/bench_orsek.cpp LIBS morvel_orsek ${ORSEK_TEST_LIBS})
morvel_add_bench(bench_ears bench/bench_ears.cpp LIBS morvel_orsek_ears ${ORSEK_TEST_LIBS})
morvel_add_bench(bench_own_voice bench/bench_own_voice.cpp LIBS morvel_orsek_voice ${ORSEK_TEST_LIBS})

morvel_add_fuzz(words fuzz/words_fuzz.cpp LIBS morvel_orsek_words)
