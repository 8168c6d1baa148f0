# src/gemma: the Gemma translator: the Gemma 4 model (loading, memory, the one-position and batch passes),
# its word list and the translation driver (kept here, beside the model, so that the interpreter's tests
# can put a scripted driver in its place).
add_library(morvel_gemma STATIC src/gemma/gemma_words.cpp src/gemma/gemma_translator.cpp src/gemma/gemma4_load.cpp src/gemma/gemma4_memory.cpp
  src/gemma/gemma4_pass.cpp src/gemma/gemma4_batch.cpp src/gemma/gemma4_addons.cpp src/gemma/gemma4_graph.cpp)
target_link_libraries(morvel_gemma PUBLIC morvel_runtime_text morvel_runtime morvel_runtime_files Threads::Threads)
morvel_layer(morvel_gemma gemma)
# The pass's products and sums are fused exactly where written.
set_source_files_properties(src/gemma/gemma4_pass.cpp src/gemma/gemma4_batch.cpp src/gemma/gemma4_memory.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)

# The model-file maker's Gemma writer.
target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/gemma_maker.cpp)

morvel_add_test(test_gemma4 tests/gemma/test_gemma4.cpp LIBS morvel_gemma morvel_maker morvel_runtime_files TIMEOUT 600)
morvel_add_test(test_gemma4_addons tests/gemma/test_gemma4_addons.cpp LIBS morvel_gemma morvel_maker morvel_runtime_files
  TIMEOUT 600)
morvel_add_bench(bench_gemma bench/bench_gemma.cpp LIBS morvel_gemma morvel_maker morvel_runtime_files)
morvel_add_test(test_gemma_translate tests/gemma/test_gemma_translate.cpp LIBS morvel_gemma morvel_maker morvel_runtime_files
  TIMEOUT 600)
