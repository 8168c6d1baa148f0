# Model runtime: weight tables, kernels and input quantisers, the worker team; their tests and benchmark.
add_library(vek_runtime STATIC src/tables.cpp src/kernels.cpp src/team.cpp)
target_link_libraries(vek_runtime PUBLIC Threads::Threads)
