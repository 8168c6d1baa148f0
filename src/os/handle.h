// What the system gave for an open object (a descriptor on Linux, a HANDLE on Windows), kept as a number
// that only the operating-system layer's own code looks into.
#pragma once
#include <cstdint>

struct os_handle {
    std::intptr_t value = -1;
    bool open() const { return value != -1; }
};
