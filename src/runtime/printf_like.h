// The compiler's check of functions that format like printf.
#pragma once

// VEK_PRINTF_LIKE(f, a): argument f is a printf format for the arguments from a on. Our formatting goes
// through the C library's vsnprintf, which takes C99's formats (%zu, %lld) on both systems: mingw-w64's C++
// headers route it to mingw's own C99 implementation. GCC's "printf" check on that target means the older
// Windows run-time's formats instead (no %zu), so there it is asked for C99's by name (gnu_printf, which
// clang does not know; clang never builds for Windows here).
#if defined(__MINGW32__)
#define VEK_PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define VEK_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif
