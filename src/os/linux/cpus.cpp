// Processor affinity, memory, processor family and environment defaults on Linux.
#include "os/cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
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

namespace {

// The thread's own scheduler statistics file, open for as long as the thread lives.
struct schedstat_file {
    int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    ~schedstat_file() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int64_t os_thread_ready_ns() {
    // "run-time wait-time slices": the second figure is the time spent on a run queue, waiting.
    static thread_local schedstat_file f;
    if (f.fd < 0) return -1;
    char text[96];
    const ssize_t n = ::pread(f.fd, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = 0;
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    if (end == text) return -1;
    const char* second = end;
    const unsigned long long wait = std::strtoull(second, &end, 10);
    if (end == second) return -1;
    return int64_t(wait);
}

namespace {

// The scheduler's own attribute record; for the normal policy `runtime` is the thread's time slice.
struct sched_attributes {
    uint32_t size = sizeof(sched_attributes);
    uint32_t policy = 0;
    uint64_t flags = 0;
    int32_t nice = 0;
    uint32_t priority = 0;
    uint64_t runtime = 0, deadline = 0, period = 0;
    uint32_t util_min = 0, util_max = 0;
};

bool my_attributes(sched_attributes& a) {
#ifdef SYS_sched_getattr
    return ::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) == 0;
#else
    (void)a;
    return false;
#endif
}

}  // namespace

bool os_thread_short_slices(int32_t us) {
#ifdef SYS_sched_setattr
    sched_attributes a;
    if (!my_attributes(a) || a.policy != SCHED_OTHER) return false;  // keeps the nice value it reads
    a.size = sizeof a;
    a.flags = 0;
    a.runtime = uint64_t(us) * 1000;
    return ::syscall(SYS_sched_setattr, 0, &a, 0) == 0;
#else
    (void)us;
    return false;
#endif
}

int64_t os_thread_slice_ns() {
    sched_attributes a;
    return my_attributes(a) ? int64_t(a.runtime) : 0;
}
