# Short libFuzzer runs over the parsers of outside bytes that have no run of their own elsewhere: the web
# server's request head, the WAV reader, the speech detector's safetensors reader and the word list's
# GGUF keys (scripts/fuzz NAME SECONDS runs any of them for longer).
foreach(fuzz_name http wav safetensors words)
  add_test(NAME fuzz_${fuzz_name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz ${fuzz_name} 15)
  set_tests_properties(fuzz_${fuzz_name} PROPERTIES LABELS fuzz TIMEOUT 600
    ENVIRONMENT "MORVEL_BUILD=${CMAKE_BINARY_DIR};MORVEL_FUZZ_BUILD=${CMAKE_BINARY_DIR}/fuzz")
endforeach()
