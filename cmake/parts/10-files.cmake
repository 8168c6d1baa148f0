# Model files: the GGUF reader and writer, vek_file, the processor check, the model-file maker and
# its command, their tests and the reader's fuzz run.
add_library(vek_files STATIC src/gguf.cpp src/model.cpp)
target_link_libraries(vek_files PUBLIC Threads::Threads)
