// Blocking on a 32-bit word until another thread changes it and wakes the waiters: std::atomic's own
// wait and notify on Linux (futexes), WaitOnAddress and WakeByAddressAll on Windows, where the C++
// library's fallback for atomic waits can miss a wake-up.
#pragma once
#include <atomic>
#include <cstdint>

// Returns once word no longer holds old (seen with acquire order).
void os_wait_while(const std::atomic<int32_t>& word, int32_t old);
// Wakes every thread waiting on word.
void os_wake_all(std::atomic<int32_t>& word);
