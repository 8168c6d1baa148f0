# src/vad: the speech detector, a small recurrent network over 16 kHz sound read from
# silero_vad.safetensors; below the interpreter and Whisper's hearing, which both use it.
add_library(morvel_vad STATIC src/vad/vad.cpp src/vad/vad_kernels.cpp)
target_link_libraries(morvel_vad PUBLIC morvel_runtime_files morvel_os)  # runtime: the safetensors header reader
morvel_layer(morvel_vad vad)
morvel_kernel_files(src/vad/vad_kernels.cpp)
