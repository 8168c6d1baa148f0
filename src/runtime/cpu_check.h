// The processor check that runs before main: the program needs AVX2, FMA and F16C.
#pragma once

struct morvel_cpu_features {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
};

// The processor's features as the compiler runtime reads them.
morvel_cpu_features morvel_cpu_query();

// The feature query the check uses; tests point it at a fake processor.
extern morvel_cpu_features (*morvel_cpu_feature_query)();

// Returns when the processor has AVX2, FMA and F16C; otherwise prints that the processor is too old,
// waits for Enter (or the end of standard input) and ends the process with exit code 1. Runs by itself
// as a process constructor before main and before the program's other static initialisers.
void morvel_cpu_check();
