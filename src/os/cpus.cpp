// Processor affinity and environment defaults on Linux.
#include "os/cpus.h"

#include <sched.h>
#include <stdlib.h>

int os_affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

void os_env_set(const char* name, const char* value) { setenv(name, value, 1); }
