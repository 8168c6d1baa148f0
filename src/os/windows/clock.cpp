// The local calendar time through the C library's thread-safe form, and sleeps on waitable timers.
#include <windows.h>

#include <ctime>

#include "os/clock.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002  // documented; missing from older headers
#endif

std::tm os_local_time() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

void os_sleep_ns(int64_t ns) {
    if (ns <= 0) return;
    // One high-resolution timer per thread (Windows 10 1803 and later; an ordinary one elsewhere).
    thread_local HANDLE timer = [] {
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        return t ? t : CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }();
    LARGE_INTEGER due;
    due.QuadPart = -(ns + 99) / 100;  // relative, in 100 ns units
    if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer, INFINITE);
        return;
    }
    Sleep(DWORD((ns + 999999) / 1000000));
}

uint64_t os_awake_ms() {
    ULONGLONG t = 0;  // units of 100 ns, without the time spent asleep
    QueryUnbiasedInterruptTime(&t);
    return t / 10000;
}
