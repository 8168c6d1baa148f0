// The keep-awake request: the thread's execution state requires the system and the display until it is
// released (by the same thread, as Windows keeps the state per thread; the process ending drops it too).
#include <windows.h>

#include "os/awake.h"

bool os_keep_awake::hold(const std::string&, std::string& why_not) {
    if (h.open()) return true;
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED) == 0) {
        why_not = "Windows refused the request (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    h.value = 1;
    return true;
}

void os_keep_awake::release() {
    if (h.open()) SetThreadExecutionState(ES_CONTINUOUS);
    h = {};
}
