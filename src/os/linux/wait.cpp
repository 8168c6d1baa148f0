// Word waits on Linux: std::atomic's wait and notify (futexes underneath).
#include "os/wait.h"

void os_wait_while(const std::atomic<int32_t>& word, int32_t old) { word.wait(old, std::memory_order_acquire); }

void os_wake_all(std::atomic<int32_t>& word) { word.notify_all(); }
