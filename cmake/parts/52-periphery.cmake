# Orsek's periphery: the memory codec, compact snapshots and the table benchmark (vek_periphery_lib);
# the skill add-on and the input recorder run inside the passes, so they belong to vek_orsek_lib.
# The writers of codec and skill files, and the tests.
target_sources(vek_orsek_lib PRIVATE ${CMAKE_SOURCE_DIR}/src/skill.cpp ${CMAKE_SOURCE_DIR}/src/recorder.cpp)

add_library(vek_periphery_lib STATIC src/codec_mem.cpp src/snapshot.cpp src/table_bench.cpp)
target_link_libraries(vek_periphery_lib PUBLIC vek_orsek_lib vek_runtime vek_files Threads::Threads)
target_compile_options(vek_periphery_lib PRIVATE -ffp-contract=off)

target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/periphery_maker.cpp)

morvel_add_test(test_codec_mem tests/test_codec_mem.cpp LIBS vek_periphery_lib morvel_maker vek_files TIMEOUT 120)
morvel_add_test(test_snapshot tests/test_snapshot.cpp LIBS vek_periphery_lib morvel_maker vek_files TIMEOUT 300)
morvel_add_test(test_skill tests/test_skill.cpp LIBS vek_orsek_lib morvel_maker vek_files TIMEOUT 300)
morvel_add_test(test_recorder tests/test_recorder.cpp LIBS vek_orsek_lib morvel_maker vek_files TIMEOUT 300)
morvel_add_test(test_table_bench tests/test_table_bench.cpp LIBS vek_periphery_lib morvel_maker vek_files TIMEOUT 300)
