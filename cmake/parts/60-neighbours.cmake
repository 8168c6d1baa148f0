# Neighbours of the interpreter that this build does not have yet (Gemma, Whisper, the Sirel voice
# engine): their interfaces, with loads that fail with a plain reason.
add_library(morvel_neighbours STATIC src/gemma4.cpp src/listen.cpp)
add_library(stts_ffi STATIC stts-ffi/src/stts_stub.cpp)
target_include_directories(stts_ffi PUBLIC ${CMAKE_SOURCE_DIR}/stts-ffi/src)
