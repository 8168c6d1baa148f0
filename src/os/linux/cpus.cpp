// Processor affinity, memory, processor family and environment defaults on Linux.
#include "os/cpus.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

int os_affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

int os_physical_cores() { return os_physical_cores_in("/sys/devices/system/cpu"); }

void os_env_set(const char* name, const char* value) { setenv(name, value, 1); }

double os_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? double(pages) * double(page) : 0.0;
}

std::string os_machine() {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

int64_t os_thread_cpu_ns() {
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1000000000 + int64_t(ts.tv_nsec);
}
