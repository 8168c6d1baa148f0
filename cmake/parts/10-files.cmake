# Model files: the GGUF reader and writer, vek_file, the processor check, the model-file maker and
# its command, their tests and the reader's fuzz run.
add_library(vek_files STATIC src/gguf.cpp src/model.cpp)
target_link_libraries(vek_files PUBLIC Threads::Threads)

# The maker library (writers of other models join the same object library from their fragments).
target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/maker.cpp)
target_link_libraries(morvel_maker PUBLIC vek_files)

add_executable(morvel-make-models tools/morvel_make_models.cpp)
target_link_libraries(morvel-make-models PRIVATE morvel_maker vek_files)

# The processor check runs before main on any x86-64 processor, so its file is built without AVX.
# An object library, so that its constructor is always linked into the program.
add_library(morvel_cpu_check OBJECT src/cpu_check.cpp)
set_source_files_properties(src/cpu_check.cpp PROPERTIES COMPILE_OPTIONS "-mno-avx;-mno-avx2;-mno-fma;-mno-f16c")

morvel_add_test(test_gguf tests/test_gguf.cpp LIBS vek_files TIMEOUT 120)
morvel_add_test(test_model_file tests/test_model_file.cpp LIBS morvel_maker vek_files TIMEOUT 120)
morvel_add_test(test_cpu_check tests/test_cpu_check.cpp LIBS morvel_cpu_check TIMEOUT 60)

# A short libFuzzer run over the GGUF reader (scripts/fuzz gguf SECONDS runs it for longer).
add_test(NAME files_fuzz_gguf COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz gguf 20)
set_tests_properties(files_fuzz_gguf PROPERTIES LABELS fuzz TIMEOUT 600
  ENVIRONMENT "MORVEL_BUILD=${CMAKE_BINARY_DIR};MORVEL_FUZZ_BUILD=${CMAKE_BINARY_DIR}/fuzz")
