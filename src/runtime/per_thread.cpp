// Thread-end work through the C++ run-time's list, the one that destroys thread_local objects: the same
// call on Linux (glibc) and on Windows (libstdc++ over winpthreads).
#include "runtime/per_thread.h"

#include <cxxabi.h>

namespace {
// Any address in this module: it tells the run-time which module the work belongs to.
const char module_mark = 0;
}  // namespace

void vek_at_thread_end(void (*release)(void*), void* object) {
    __cxxabiv1::__cxa_thread_atexit(release, object, const_cast<char*>(&module_mark));
}
