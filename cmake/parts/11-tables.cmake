# Model runtime: weight tables, kernels and input quantisers, the worker team; their tests and benchmark.
add_library(vek_runtime STATIC src/tables.cpp src/kernels.cpp src/team.cpp)
target_link_libraries(vek_runtime PUBLIC Threads::Threads)
# The kernels' float work runs in a fixed order: no contraction of separate multiplies and adds.
target_compile_options(vek_runtime PRIVATE -ffp-contract=off)

morvel_add_test(test_tables tests/test_tables.cpp LIBS vek_runtime TIMEOUT 120)
morvel_add_test(test_kernels tests/test_kernels.cpp LIBS vek_runtime TIMEOUT 120)
target_compile_options(test_tables PRIVATE -ffp-contract=off)
target_compile_options(test_kernels PRIVATE -ffp-contract=off)
morvel_add_test(test_team tests/test_team.cpp LIBS vek_runtime TIMEOUT 120)
morvel_add_bench(bench_kernels bench/bench_kernels.cpp LIBS vek_runtime)
