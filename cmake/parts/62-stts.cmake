# The Sirel voice engine: the stts library (text front, model files, models, synthesis and sessions), its table
# generator, tests, fuzz target and benchmark; and the flat C interface in stts-ffi. The same library builds
# for Windows; the reference libraries its tests compare with (ICU, OpenBLAS, libebur128) are Linux's.
if(WIN32)
  # Debian ships spdlog and fmt as headers as well: the Windows build uses them header-only, from an
  # include root that holds those two folders and none of the Linux system headers beside them.
  set(STTS_LOG_HEADERS ${CMAKE_BINARY_DIR}/log-headers)
  foreach(lib spdlog fmt)
    if(NOT EXISTS ${STTS_LOG_HEADERS}/${lib})
      file(MAKE_DIRECTORY ${STTS_LOG_HEADERS})
      file(CREATE_LINK /usr/include/${lib} ${STTS_LOG_HEADERS}/${lib} SYMBOLIC)
    endif()
  endforeach()
  add_library(stts_log_headers INTERFACE)
  target_include_directories(stts_log_headers SYSTEM INTERFACE ${STTS_LOG_HEADERS})
  target_compile_definitions(stts_log_headers INTERFACE FMT_HEADER_ONLY)
  set(STTS_LOG_LIB stts_log_headers)
  # Test commands written as shell lines run the Windows programs through Wine.
  set(STTS_RUN "'${CMAKE_SOURCE_DIR}/scripts/wine-run' ")
else()
  find_package(spdlog REQUIRED)
  set(STTS_LOG_LIB spdlog::spdlog)
  set(STTS_RUN "")
  find_package(PkgConfig REQUIRED)
  # ICU only generates and checks the Unicode tables; the library itself does not use it.
  pkg_check_modules(STTS_ICU_UC QUIET IMPORTED_TARGET icu-uc)
  # libebur128 is only the reference the loudness meter is checked against.
  pkg_check_modules(STTS_EBUR128 QUIET IMPORTED_TARGET libebur128)
endif()

add_library(stts STATIC
  stts/src/error.cpp stts/src/utils.cpp stts/src/log.cpp stts/src/tensor/tensor_error.cpp stts/src/json/json.cpp
  stts/src/tensor/tensor.cpp stts/src/tensor/tensor_elementwise.cpp stts/src/tensor/tensor_conv.cpp
  stts/src/tensor/tensor_attention.cpp stts/src/tensor/kernels.cpp stts/src/tensor/gemm.cpp stts/src/tensor/q8.cpp stts/src/tensor/store.cpp
  stts/src/checkpoint/config.cpp stts/src/loader/safetensors.cpp stts/src/loader/weights.cpp
  stts/src/loader/voices.cpp
  stts/src/rope.cpp stts/src/q8.cpp stts/src/transformer/state.cpp stts/src/transformer/weight_type.cpp
  stts/src/transformer/transformer.cpp stts/src/conv/conv.cpp stts/src/seanet/seanet.cpp
  stts/src/resample/resample.cpp stts/src/dummy_quantizer/dummy_quantizer.cpp stts/src/mimi/mimi.cpp
  stts/src/mlp/mlp.cpp stts/src/conditioners/conditioners.cpp stts/src/flow_lm/rng.cpp stts/src/flow_lm/lsd.cpp stts/src/flow_lm/flow_lm.cpp
  stts/src/tts_model/mimi_enc.cpp stts/src/tts_model/state.cpp stts/src/tts_model/tts_model.cpp
  stts/src/comp/comp.cpp stts/src/loudness/loudness.cpp stts/src/wav/wav.cpp stts/src/hub/hub.cpp stts/src/checkpoint/locate.cpp
  stts/src/loader/catalog.cpp stts/src/voice_catalog/voice_catalog.cpp
  stts/src/synth/quant.cpp stts/src/synth/recent.cpp stts/src/synth/synth.cpp
  stts/src/synth/worker.cpp stts/src/synth/stream.cpp stts/src/synth/generate.cpp
  stts/src/tok/tok.cpp stts/src/tok/tokenizer_file.cpp stts/src/tts_model/prompt.cpp stts/src/plan.cpp
  stts/src/preprocess/chars.cpp stts/src/preprocess/lang.cpp stts/src/preprocess/unaccented_table.cpp
  stts/src/preprocess/appender.cpp stts/src/preprocess/spell.cpp stts/src/preprocess/normalize.cpp
  stts/src/preprocess/rewrite/rewrite.cpp stts/src/preprocess/rewrite/abbreviations.cpp
  stts/src/preprocess/rewrite/numbers.cpp stts/src/preprocess/rewrite/currency.cpp
  stts/src/preprocess/rewrite/urls.cpp stts/src/preprocess/rewrite/tlds.cpp stts/src/preprocess/rewrite/emails.cpp
  stts/src/preprocess/rewrite/dashed_digits.cpp stts/src/preprocess/rewrite/dates.cpp
  stts/src/preprocess/rewrite/times.cpp stts/src/preprocess/rewrite/elongations.cpp
  stts/src/preprocess/rewrite/phones.cpp
  stts/src/ucd/ucd.cpp stts/src/ucd/tables.cpp stts/src/ucd/normalization_tables.cpp)
target_include_directories(stts PUBLIC ${CMAKE_SOURCE_DIR}/stts/src)
# f32 and Q8_0 products on our own AVX2 kernels (no lock between the engine's threads).
target_link_libraries(stts PUBLIC ${STTS_LOG_LIB} morvel_runtime)
morvel_kernel_files(stts/src/tensor/kernels.cpp stts/src/tensor/gemm.cpp stts/src/tensor/q8.cpp)

if(STTS_ICU_UC_FOUND)
  add_executable(gen_unaccented_table tools/gen_unaccented_table.cpp)
  target_link_libraries(gen_unaccented_table PRIVATE PkgConfig::STTS_ICU_UC)
  # The committed table must be what the generator writes.
  add_test(NAME unaccented_table_generated
    COMMAND gen_unaccented_table --check ${CMAKE_SOURCE_DIR}/stts/src/preprocess/unaccented_table.cpp)
  set_tests_properties(unaccented_table_generated PROPERTIES TIMEOUT 120)

  add_executable(gen_tld_table tools/gen_tld_table.cpp)
  target_link_libraries(gen_tld_table PRIVATE PkgConfig::STTS_ICU_UC)
  # The committed list of top-level domains must be what the generator makes of Debian's Public Suffix List.
  add_test(NAME tld_table_generated
    COMMAND gen_tld_table /usr/share/publicsuffix/public_suffix_list.dat
      --check ${CMAKE_SOURCE_DIR}/stts/src/preprocess/rewrite/tlds.cpp)
  set_tests_properties(tld_table_generated PROPERTIES TIMEOUT 120)

  add_executable(gen_ucd_tables tools/gen_ucd_tables.cpp)
  target_include_directories(gen_ucd_tables PRIVATE ${CMAKE_SOURCE_DIR}/stts/src)
  target_link_libraries(gen_ucd_tables PRIVATE PkgConfig::STTS_ICU_UC)
  # The committed Unicode tables must be what the generator writes, and the code over them must agree
  # with ICU itself.
  add_test(NAME ucd_tables_generated
    COMMAND sh -c "'$<TARGET_FILE:gen_ucd_tables>' properties --check '${CMAKE_SOURCE_DIR}/stts/src/ucd/tables.cpp' && '$<TARGET_FILE:gen_ucd_tables>' normalization --check '${CMAKE_SOURCE_DIR}/stts/src/ucd/normalization_tables.cpp'")
  set_tests_properties(ucd_tables_generated PROPERTIES TIMEOUT 120)
  morvel_add_test(test_stts_ucd tests/stts/test_ucd.cpp LIBS stts PkgConfig::STTS_ICU_UC TIMEOUT 300)
elseif(NOT WIN32)
  message(WARNING "icu-uc not found: the Unicode table generators and their tests are not built")
endif()

# stts_ubsan_test(TARGET): the whole test program again, in a clang UndefinedBehaviorSanitizer build of its
# own where every finding fails the test (skipped without clang).
function(stts_ubsan_test target)
  if(MORVEL_UBSAN OR MORVEL_TSAN OR MORVEL_ASAN OR WIN32)
    return()
  endif()
  add_test(NAME ubsan_${target} COMMAND ${CMAKE_SOURCE_DIR}/scripts/ubsan ${target})
  set_tests_properties(ubsan_${target} PROPERTIES TIMEOUT 1800 LABELS ubsan SKIP_RETURN_CODE 77)
endfunction()

morvel_add_test(test_stts_error tests/stts/test_error.cpp LIBS stts TIMEOUT 60)
morvel_add_test(test_stts_text_tables tests/stts/test_text_tables.cpp LIBS stts TIMEOUT 60)
morvel_add_test(test_stts_normalize tests/stts/test_normalize.cpp LIBS stts TIMEOUT 60)
morvel_add_test(test_stts_json tests/stts/test_json.cpp LIBS stts TIMEOUT 60)
morvel_add_test(test_stts_tok tests/stts/test_tok.cpp LIBS stts morvel_maker morvel_runtime_files TIMEOUT 120)
morvel_add_test(test_stts_plan tests/stts/test_plan.cpp LIBS stts morvel_maker morvel_runtime_files TIMEOUT 120)
morvel_add_test(test_stts_tensor tests/stts/test_tensor.cpp LIBS stts TIMEOUT 300)
morvel_add_test(test_stts_tensor_kernels tests/stts/test_tensor_kernels.cpp LIBS stts TIMEOUT 60)
stts_ubsan_test(test_stts_tensor)
# The f32 kernels against a double loop and against OpenBLAS, the reference kept for this test only.
if(NOT WIN32)
  pkg_check_modules(STTS_OPENBLAS REQUIRED IMPORTED_TARGET openblas)
  morvel_add_test(test_stts_gemm tests/stts/test_gemm.cpp LIBS stts PkgConfig::STTS_OPENBLAS TIMEOUT 120)
endif()
if(NOT MORVEL_TSAN AND NOT WIN32)  # sanitizer builds are Linux's
  # The concurrency cases again, in a ThreadSanitizer build of their own.
  add_test(NAME tsan_stts_tensor COMMAND ${CMAKE_SOURCE_DIR}/scripts/tsan test_stts_tensor --gtest_filter=SttsConcurrent.*)
  set_tests_properties(tsan_stts_tensor PROPERTIES TIMEOUT 900 LABELS tsan)
endif()
morvel_add_test(test_stts_config tests/stts/test_config.cpp LIBS stts TIMEOUT 60)
morvel_add_test(test_stts_loader tests/stts/test_loader.cpp LIBS stts morvel_maker morvel_runtime_files TIMEOUT 120)
stts_ubsan_test(test_stts_loader)
morvel_add_test(test_stts_transformer tests/stts/test_transformer.cpp LIBS stts TIMEOUT 300)
morvel_add_test(test_stts_mimi tests/stts/test_mimi.cpp LIBS stts morvel_maker morvel_runtime_files TIMEOUT 300)
stts_ubsan_test(test_stts_mimi)
morvel_add_test(test_stts_flow tests/stts/test_flow.cpp LIBS stts TIMEOUT 120)
morvel_add_test(test_stts_conditioners tests/stts/test_conditioners.cpp LIBS stts TIMEOUT 60)
morvel_add_test(test_stts_flow_lm tests/stts/test_flow_lm.cpp LIBS stts morvel_maker morvel_runtime_files TIMEOUT 300)
morvel_add_test(test_stts_tts_model tests/stts/test_tts_model.cpp LIBS stts morvel_maker morvel_runtime_files TIMEOUT 300)
morvel_add_test(test_stts_comp tests/stts/test_comp.cpp LIBS stts TIMEOUT 60)
morvel_add_test(test_stts_loudness tests/stts/test_loudness.cpp LIBS stts TIMEOUT 60)
if(STTS_EBUR128_FOUND)
  morvel_add_test(test_stts_loudness_reference tests/stts/test_loudness_reference.cpp
    LIBS stts PkgConfig::STTS_EBUR128 TIMEOUT 120)
elseif(NOT WIN32)
  message(WARNING "libebur128 not found: the loudness meter is not compared with it")
endif()
morvel_add_test(test_stts_catalog tests/stts/test_catalog.cpp LIBS stts TIMEOUT 60)
morvel_add_test(test_stts_synth tests/stts/test_synth.cpp LIBS stts morvel_maker morvel_runtime_files TIMEOUT 300)
stts_ubsan_test(test_stts_synth)
if(NOT MORVEL_TSAN AND NOT WIN32)
  add_test(NAME tsan_stts_synth COMMAND ${CMAKE_SOURCE_DIR}/scripts/tsan test_stts_synth --gtest_filter=SttsConcurrentSynth.*)
  set_tests_properties(tsan_stts_synth PROPERTIES TIMEOUT 900 LABELS tsan)
endif()
if(NOT MORVEL_TSAN AND NOT WIN32)
  add_test(NAME tsan_stts_catalog COMMAND ${CMAKE_SOURCE_DIR}/scripts/tsan test_stts_catalog --gtest_filter=SttsConcurrentCatalog.*)
  set_tests_properties(tsan_stts_catalog PROPERTIES TIMEOUT 900 LABELS tsan)
endif()
if(NOT MORVEL_TSAN AND NOT WIN32)
  add_test(NAME tsan_stts_flow_lm COMMAND ${CMAKE_SOURCE_DIR}/scripts/tsan test_stts_flow_lm --gtest_filter=SttsConcurrentFlow.*)
  set_tests_properties(tsan_stts_flow_lm PROPERTIES TIMEOUT 900 LABELS tsan)
endif()
morvel_add_test(test_stts_generate tests/stts/test_generate.cpp LIBS stts TIMEOUT 300)
stts_ubsan_test(test_stts_generate)
if(NOT MORVEL_TSAN AND NOT WIN32)
  add_test(NAME tsan_stts_generate COMMAND ${CMAKE_SOURCE_DIR}/scripts/tsan test_stts_generate --gtest_filter=SttsConcurrentGen.*)
  set_tests_properties(tsan_stts_generate PROPERTIES TIMEOUT 900 LABELS tsan)
endif()
if(NOT MORVEL_TSAN AND NOT MORVEL_ASAN AND NOT WIN32)
  add_test(NAME asan_stts_generate COMMAND ${CMAKE_SOURCE_DIR}/scripts/asan test_stts_generate --gtest_filter=SttsConcurrentGen.*)
  set_tests_properties(asan_stts_generate PROPERTIES TIMEOUT 900 LABELS asan)
endif()
morvel_add_test(test_stts_speech tests/stts/test_speech.cpp LIBS stts morvel_maker morvel_runtime_files TIMEOUT 600)
stts_ubsan_test(test_stts_speech)
if(NOT MORVEL_TSAN AND NOT WIN32)
  add_test(NAME tsan_stts_speech COMMAND ${CMAKE_SOURCE_DIR}/scripts/tsan test_stts_speech --gtest_filter=SttsConcurrentSpeech.*)
  set_tests_properties(tsan_stts_speech PROPERTIES TIMEOUT 900 LABELS tsan)
endif()
if(NOT MORVEL_TSAN AND NOT MORVEL_ASAN AND NOT WIN32)
  add_test(NAME asan_stts_speech COMMAND ${CMAKE_SOURCE_DIR}/scripts/asan test_stts_speech --gtest_filter=SttsConcurrentSpeech.*)
  set_tests_properties(asan_stts_speech PROPERTIES TIMEOUT 900 LABELS asan)
endif()
morvel_add_test(test_stts_rewrite_rules tests/stts/test_rewrite_rules.cpp LIBS stts TIMEOUT 60)
morvel_add_fuzz(stts_normalize fuzz/stts_normalize_fuzz.cpp LIBS stts)
morvel_add_fuzz(stts_json fuzz/stts_json_fuzz.cpp LIBS stts)
morvel_add_fuzz(stts_weights fuzz/stts_weights_fuzz.cpp LIBS stts)
morvel_add_fuzz(stts_tokenizer fuzz/stts_tokenizer_fuzz.cpp LIBS stts morvel_maker morvel_runtime_files)
morvel_add_bench(bench_sirel_text bench/bench_sirel_text.cpp LIBS stts)
morvel_add_bench(bench_sirel_tensor bench/bench_sirel_tensor.cpp LIBS stts)
# What a large safetensors header costs to read or refuse (the shared header reader and the weights road).
morvel_add_bench(bench_st_header bench/bench_st_header.cpp LIBS stts morvel_runtime_files)
morvel_add_bench(bench_sirel bench/bench_sirel.cpp LIBS stts stts_ffi morvel_maker morvel_runtime_files)

add_library(stts_ffi STATIC stts-ffi/src/engine.cpp stts-ffi/src/stts_ffi.cpp)
target_include_directories(stts_ffi PUBLIC ${CMAKE_SOURCE_DIR}/stts-ffi/src)
target_link_libraries(stts_ffi PUBLIC stts)
# The flat interface from a C program that sees nothing but the header, on a tiny folder the maker writes.
add_executable(test_stts_ffi tests/stts/test_ffi.c ${MORVEL_UTF8_RC})
set_source_files_properties(tests/stts/test_ffi.c PROPERTIES LANGUAGE C)
target_link_libraries(test_stts_ffi PRIVATE stts_ffi Threads::Threads m)
set_target_properties(test_stts_ffi PROPERTIES LINKER_LANGUAGE CXX)
add_test(NAME test_stts_ffi COMMAND sh -c "d=$(mktemp -d) && ${STTS_RUN}'$<TARGET_FILE:morvel-make-models>' sirel \"$d/sirel\" --size tiny --seed 3 voice=orlend >/dev/null && ${STTS_RUN}'$<TARGET_FILE:test_stts_ffi>' \"$d/sirel\"; r=$?; rm -rf \"$d\"; exit $r")
if(WIN32)
  set_tests_properties(test_stts_ffi PROPERTIES TIMEOUT 900 ENVIRONMENT "MORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}")
else()
  set_tests_properties(test_stts_ffi PROPERTIES TIMEOUT 300)
endif()
morvel_add_test(test_stts_engine tests/stts/test_engine.cpp LIBS stts_ffi morvel_maker morvel_runtime_files TIMEOUT 300)
stts_ubsan_test(test_stts_engine)
# Threads that use the engine's per-thread scratch and end (the end of a thread differs most under Windows).
morvel_add_test(test_stts_thread_end tests/stts/test_thread_end.cpp LIBS stts_ffi TIMEOUT 300)

# The model-file maker's Sirel writers.
target_sources(morvel_maker PRIVATE ${CMAKE_SOURCE_DIR}/tools/maker/sirel_maker.cpp)
# Noise draws are a separate multiplication and addition, as written.
morvel_kernel_files(stts/src/flow_lm/rng.cpp)
