// Local time and sleeps on Linux.
#include "os/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

std::tm os_local_time() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

void os_sleep_ns(int64_t ns) {
    // sleep_for resumes after an interruption on its own, so the whole pause is taken.
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

uint64_t os_awake_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);  // CLOCK_BOOTTIME would count a suspend
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}
