# src/gemma: the Gemma translator. Not part of this build yet: its interface, with a load that fails
# with a plain reason.
add_library(morvel_gemma STATIC src/gemma/gemma4.cpp)
