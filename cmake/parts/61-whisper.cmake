# src/whisper: Whisper hearing: the in-house recogniser (whisper.bin, the sound front end, the kernels,
# the encoder and the decoder) and the hearing front the interpreter calls.
add_library(morvel_whisper_own STATIC src/whisper/whisper_own_file.cpp src/whisper/whisper_own_mel.cpp
  src/whisper/whisper_own_kernels.cpp src/whisper/whisper_own_attend.cpp src/whisper/whisper_own_encoder.cpp src/whisper/whisper_own_decoder.cpp
  src/whisper/whisper_own_search.cpp)
target_link_libraries(morvel_whisper_own PUBLIC morvel_runtime morvel_runtime_files Threads::Threads)
morvel_layer(morvel_whisper_own whisper)
morvel_kernel_files(src/whisper/whisper_own_kernels.cpp src/whisper/whisper_own_attend.cpp)
add_library(morvel_whisper STATIC src/whisper/listen.cpp src/whisper/listen_text.cpp src/whisper/laugh.cpp)
target_link_libraries(morvel_whisper PUBLIC morvel_whisper_own morvel_vad)

target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/whisper_maker.cpp)

morvel_add_test(test_whisper_own tests/whisper/test_whisper_own.cpp LIBS morvel_whisper_own morvel_maker morvel_runtime_files
  TIMEOUT 600)
morvel_add_test(test_whisper_search tests/whisper/test_whisper_search.cpp LIBS morvel_whisper_own TIMEOUT 120)
morvel_add_test(test_listen tests/whisper/test_listen.cpp LIBS morvel_whisper morvel_maker morvel_runtime_files
  TIMEOUT 600)
morvel_add_bench(bench_whisper bench/bench_whisper.cpp LIBS morvel_whisper morvel_maker morvel_runtime_files)
morvel_add_fuzz(whisper_file fuzz/whisper_file_fuzz.cpp LIBS morvel_whisper_own)
