// The wall clock in the user's time zone, a clock of the time the computer was awake, and pauses of a
// precise length.
#pragma once
#include <cstdint>
#include <ctime>

// Now, as local calendar time.
std::tm os_local_time();

// Pauses the calling thread for ns nanoseconds, the whole pause also when a signal cuts it short (on
// Windows a high-resolution waitable timer, where the plain sleep would round to the timer tick).
void os_sleep_ns(int64_t ns);

// Milliseconds of a monotonic clock that stands still while the computer sleeps or hibernates, so that
// a gap measured across a resume is only the time the program could have run (Windows: the unbiased
// interrupt time; Linux: CLOCK_MONOTONIC).
uint64_t os_awake_ms();
