# Live text rules and terms: the library, its tests and the libFuzzer run over them.
add_library(morvel_text STATIC src/text_en.cpp src/text_ko.cpp src/text_rules.cpp src/terms.cpp)

morvel_add_test(test_text_rules tests/test_text_rules.cpp LIBS morvel_text TIMEOUT 120)
morvel_add_test(test_terms tests/test_terms.cpp LIBS morvel_text TIMEOUT 120)

# Builds the fuzz target with clang into the build folder and runs it for 20 seconds.
add_test(NAME text_rules_fuzz
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-text ${CMAKE_BINARY_DIR}/fuzz-text 20)
set_tests_properties(text_rules_fuzz PROPERTIES LABELS fuzz TIMEOUT 600 SKIP_RETURN_CODE 77)
