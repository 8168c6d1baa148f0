# stts-ffi: the Sirel voice engine's flat C interface. Not part of this build yet: a stand-in whose open
# fails with a plain reason.
add_library(stts_ffi STATIC stts-ffi/src/stts_stub.cpp)
target_include_directories(stts_ffi PUBLIC ${CMAKE_SOURCE_DIR}/stts-ffi/src)
