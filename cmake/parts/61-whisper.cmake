# src/whisper: Whisper hearing. Not part of this build yet: its interface, with a load that fails with a
# plain reason.
add_library(morvel_whisper STATIC src/whisper/listen.cpp)
