// Local time and sleeps on Linux.
#include "os/clock.h"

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
