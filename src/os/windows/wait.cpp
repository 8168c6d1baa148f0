// Word waits on Windows: WaitOnAddress and WakeByAddressAll on the atomic's own 32 bits.
#include <windows.h>

#include "os/wait.h"

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "an atomic word is the word itself");

namespace {

// Wine (which names itself through ntdll) can lose a wake-up that comes between the look at the word and
// the wait; Windows does not, so there an idle waiter sleeps until it is woken.
DWORD wait_cap_ms() {
    static const DWORD cap = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") ? DWORD(10) : INFINITE;
    }();
    return cap;
}

}  // namespace

void os_wait_while(const std::atomic<int32_t>& word, int32_t old) {
    // A wake-up may come for another value, or none at all (spurious): the word decides. Under Wine each
    // wait is capped at 10 ms, so a lost wake-up costs a pause, never a hang.
    while (word.load(std::memory_order_acquire) == old)
        WaitOnAddress(const_cast<std::atomic<int32_t>*>(&word), &old, sizeof old, wait_cap_ms());
}

void os_wake_all(std::atomic<int32_t>& word) { WakeByAddressAll(&word); }
