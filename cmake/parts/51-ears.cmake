# Orsek's ears (the audio encoder of orsek-mm.gguf): the library, its model-file writer, tests and
# benchmark.
add_library(vek_ears_lib STATIC src/ears_load.cpp src/ears_encode.cpp src/ears_front.cpp src/ears_blocks.cpp)
target_link_libraries(vek_ears_lib PUBLIC vek_runtime vek_files Threads::Threads)

target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/ears_maker.cpp)

morvel_add_test(test_ears tests/test_ears.cpp
  LIBS vek_ears_lib morvel_maker vek_files TIMEOUT 300 LABELS ears)
morvel_add_bench(bench_ears bench/bench_ears.cpp LIBS vek_ears_lib morvel_maker vek_files)
