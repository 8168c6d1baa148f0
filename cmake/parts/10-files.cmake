# Model files: the GGUF reader and writer, vek_file, the processor check, the model-file maker and
# its command, their tests and the reader's fuzz run.
add_library(vek_files STATIC src/gguf.cpp src/model.cpp)
target_link_libraries(vek_files PUBLIC Threads::Threads)

# The maker library (writers of other models join the same object library from their fragments).
target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/maker.cpp)
target_link_libraries(morvel_maker PUBLIC vek_files)

add_executable(morvel-make-models tools/morvel_make_models.cpp)
target_link_libraries(morvel-make-models PRIVATE morvel_maker vek_files)
