// Word waits on Linux: futexes on the atomic's own 32 bits. The wait goes straight to the system: no
// spinning and no yielding of the processor first (a thread that yields on a busy machine hands its place
// to other programs until their slices end); callers spin themselves as long as they want to.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "os/wait.h"

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "an atomic word is the word itself");

void os_wait_while(const std::atomic<int32_t>& word, int32_t old) {
    // A wake-up may come for another value, or none at all (spurious): the word decides.
    while (word.load(std::memory_order_acquire) == old)
        ::syscall(SYS_futex, const_cast<std::atomic<int32_t>*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
}

void os_wake_all(std::atomic<int32_t>& word) {
    ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
