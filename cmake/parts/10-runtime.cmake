# src/runtime: model files (GGUF reader and writer, vek_file), weight tables, kernels, the worker team and
# the processor check; the model-file maker's core and command; their tests and benchmark.
add_library(morvel_runtime_files STATIC src/runtime/gguf.cpp src/runtime/model.cpp)
target_link_libraries(morvel_runtime_files PUBLIC morvel_os Threads::Threads)
morvel_layer(morvel_runtime_files runtime)
# The safetensors header reader, shared by the speech detector and the voice engine.
target_sources(morvel_runtime_files PRIVATE src/runtime/safetensors.cpp)

# Repeats at the end of generated text, which the models stop on and the interpreter's text rules use.
add_library(morvel_runtime_text STATIC src/runtime/repeats.cpp)
morvel_layer(morvel_runtime_text runtime)

add_library(morvel_runtime STATIC src/runtime/tables.cpp src/runtime/kernels.cpp src/runtime/team.cpp src/runtime/team_sizer.cpp
  src/runtime/kit.cpp src/runtime/per_thread.cpp)
target_link_libraries(morvel_runtime PUBLIC morvel_runtime_files Threads::Threads)
morvel_kernel_files(src/runtime/kernels.cpp src/runtime/tables.cpp)

# The processor check runs before main on any x86-64 processor, so its file is built without AVX.
# An object library, so that its constructor is always linked into the program.
add_library(morvel_runtime_cpu_check OBJECT src/runtime/cpu_check.cpp)
morvel_layer(morvel_runtime_cpu_check runtime)
set_source_files_properties(src/runtime/cpu_check.cpp PROPERTIES COMPILE_OPTIONS "-mno-avx;-mno-avx2;-mno-fma;-mno-f16c")

# The maker library (writers of other models join the same object library from their fragments).
target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/maker.cpp ${CMAKE_SOURCE_DIR}/tools/maker/maker_check.cpp)
target_link_libraries(morvel_maker PUBLIC morvel_runtime_files)
add_executable(morvel-make-models tools/morvel_make_models.cpp ${MORVEL_UTF8_RC})
target_link_libraries(morvel-make-models PRIVATE morvel_maker morvel_runtime_files)

morvel_add_test(test_gguf tests/runtime/test_gguf.cpp LIBS morvel_runtime_files TIMEOUT 120)
# The safetensors header reader's memory, counted by the test program's own operator new.
morvel_add_test(test_safetensors tests/runtime/test_safetensors.cpp LIBS morvel_runtime_files TIMEOUT 120)
morvel_add_test(test_model_file tests/runtime/test_model_file.cpp LIBS morvel_maker morvel_runtime_files TIMEOUT 120)
morvel_add_test(test_cpu_check tests/runtime/test_cpu_check.cpp LIBS morvel_runtime_cpu_check TIMEOUT 60)
morvel_add_test(test_tables tests/runtime/test_tables.cpp LIBS morvel_runtime TIMEOUT 120)
morvel_add_test(test_kernels tests/runtime/test_kernels.cpp LIBS morvel_runtime TIMEOUT 120)
morvel_kernel_files(tests/runtime/test_tables.cpp tests/runtime/test_kernels.cpp)
# Its phase cases are pure synchronisation: beside twice as many busy threads as cores they take minutes.
morvel_add_test(test_team tests/runtime/test_team.cpp LIBS morvel_runtime TIMEOUT 900)
# Linux: it names threads by their kernel ids.
morvel_add_test(test_team_linux tests/runtime/test_team_linux.cpp LIBS morvel_runtime TIMEOUT 300 LINUX)
morvel_add_bench(bench_kernels bench/bench_kernels.cpp LIBS morvel_runtime)

morvel_add_fuzz(gguf fuzz/gguf_fuzz.cpp LIBS morvel_runtime_files)
morvel_add_test(test_kit tests/runtime/test_kit.cpp LIBS morvel_runtime TIMEOUT 60)
