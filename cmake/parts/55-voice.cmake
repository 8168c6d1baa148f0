# Orsek's own voice: the talker and speech prompts, the code generator, the codec decoder; their
# model-file writer (kinds "voice" and "orsek-mm"), tests and benchmark.
add_library(vek_voice_lib STATIC src/talk.cpp src/voice.cpp src/codec.cpp src/codec_step.cpp)
target_link_libraries(vek_voice_lib PUBLIC vek_orsek_lib vek_words_lib vek_runtime vek_files Threads::Threads)

target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/voice_maker.cpp)

morvel_add_test(test_voice tests/test_voice.cpp LIBS vek_voice_lib vek_ears_lib morvel_maker vek_files TIMEOUT 300 LABELS voice)
morvel_add_test(test_codec tests/test_codec.cpp LIBS vek_voice_lib morvel_maker vek_files TIMEOUT 300 LABELS voice)
morvel_add_test(test_talk tests/test_talk.cpp LIBS vek_voice_lib morvel_maker vek_files TIMEOUT 300 LABELS voice)
morvel_add_bench(bench_own_voice bench/bench_own_voice.cpp LIBS vek_voice_lib morvel_maker vek_files)
