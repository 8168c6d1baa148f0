// Word waits on Windows: WaitOnAddress and WakeByAddressAll on the atomic's own 32 bits.
#include <windows.h>

#include "os/wait.h"

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "an atomic word is the word itself");

void os_wait_while(const std::atomic<int32_t>& word, int32_t old) {
    // A wake-up may come for another value, or none at all (spurious): the word decides. Each wait is
    // capped at 10 ms, so a wake-up lost between the look and the wait (seen under Wine) costs a pause,
    // never a hang.
    while (word.load(std::memory_order_acquire) == old)
        WaitOnAddress(const_cast<std::atomic<int32_t>*>(&word), &old, sizeof old, 10);
}

void os_wake_all(std::atomic<int32_t>& word) { WakeByAddressAll(&word); }
