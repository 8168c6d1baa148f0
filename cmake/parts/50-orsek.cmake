# Orsek's language model: loading, memory states and the per-token, paired and batch passes; its
# model-file writer, the probe tool, tests and benchmark.
add_library(vek_orsek_lib STATIC src/orsek_load.cpp src/orsek_state.cpp src/orsek_step.cpp
  src/orsek_pair.cpp src/orsek_batch.cpp)
target_link_libraries(vek_orsek_lib PUBLIC vek_runtime vek_files Threads::Threads)

target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/orsek_maker.cpp)

add_executable(orsek-probe tools/orsek_probe.cpp)
target_link_libraries(orsek-probe PRIVATE vek_orsek_lib)

morvel_add_test(test_orsek tests/test_orsek.cpp LIBS vek_orsek_lib morvel_maker vek_files TIMEOUT 300)
morvel_add_test(test_orsek_state tests/test_orsek_state.cpp LIBS vek_orsek_lib morvel_maker vek_files TIMEOUT 300)
morvel_add_bench(bench_orsek bench/bench_orsek.cpp LIBS vek_orsek_lib morvel_maker vek_files)
