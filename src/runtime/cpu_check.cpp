// The processor check, registered as an early process constructor. This file is compiled without
// AVX, so the check itself runs on any x86-64 processor.
#include "runtime/cpu_check.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>

morvel_cpu_features morvel_cpu_query() {
    __builtin_cpu_init();  // constructors may run before the runtime's own detection
    morvel_cpu_features f;
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    // The runtime's feature list has no F16C; CPUID leaf 1 reports it in ECX bit 29.
    unsigned a = 0, b = 0, c = 0, d = 0;
    f.f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    return f;
}

morvel_cpu_features (*morvel_cpu_feature_query)() = morvel_cpu_query;

void morvel_cpu_check() {
    morvel_cpu_features f = morvel_cpu_feature_query();
    if (f.avx2 && f.fma && f.f16c) return;
    std::fputs(
        "This computer's processor is too old for Morvel. It needs AVX2: an Intel processor from 2013 or "
        "newer, or\nan AMD one from 2015 or newer. Press Enter to close.\n",
        stdout);
    std::fflush(stdout);
    std::getchar();
    std::exit(1);
}

namespace {
// Priority 101 is the earliest a program may use, so this runs before every other static initialiser.
__attribute__((constructor(101))) void morvel_cpu_check_at_start() { morvel_cpu_check(); }
}  // namespace
