# Orsek's word list: the byte-level BPE with its generated code-point tables, the tables' generator
# (built from ICU; the library itself does not use ICU), the maker's word-list writer, tests, benchmark.
add_library(vek_words_lib STATIC src/words.cpp src/words_tables.cpp)
target_link_libraries(vek_words_lib PUBLIC vek_files)

target_sources(morvel_maker PRIVATE tools/maker/words_maker.cpp)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(WORDS_ICU_UC QUIET IMPORTED_TARGET icu-uc)
endif()
if(WORDS_ICU_UC_FOUND)
  add_executable(gen_words_tables tools/gen_words_tables.cpp)
  target_link_libraries(gen_words_tables PRIVATE PkgConfig::WORDS_ICU_UC)
  # The committed tables must be what the generator writes.
  add_test(NAME words_tables_generated
    COMMAND gen_words_tables --check ${CMAKE_SOURCE_DIR}/src/words_tables.cpp)
  set_tests_properties(words_tables_generated PROPERTIES TIMEOUT 120)
else()
  message(WARNING "icu-uc not found: gen_words_tables and its test are not built")
endif()

morvel_add_test(test_words tests/test_words.cpp LIBS vek_words_lib morvel_maker vek_files TIMEOUT 300)
morvel_add_bench(bench_words bench/bench_words.cpp LIBS vek_words_lib morvel_maker vek_files)
