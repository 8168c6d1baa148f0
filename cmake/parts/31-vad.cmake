# The speech detector and the pause finder (one library), the detector's model-file writers, tests
# and the detector's benchmark.
add_library(vek_vad_lib STATIC src/vad.cpp src/pauses.cpp)

target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/vad_maker.cpp)

morvel_add_test(test_vad tests/test_vad.cpp LIBS vek_vad_lib morvel_maker TIMEOUT 300)
morvel_add_test(test_pauses tests/test_pauses.cpp LIBS vek_vad_lib TIMEOUT 120)
morvel_add_bench(bench_vad bench/bench_vad.cpp LIBS vek_vad_lib morvel_maker)
