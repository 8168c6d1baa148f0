// The few POSIX calls the tests use that mingw-w64's C library lacks, over the Windows C run-time.
// The Windows build gives it to every test program (morvel_add_test); Linux never sees it.
#pragma once
#ifdef _WIN32
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
