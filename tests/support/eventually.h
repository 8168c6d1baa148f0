// Waits (10 s at most, so a fault fails instead of hanging) until a condition holds; the caller asserts
// on the result.
#pragma once

#include <chrono>
#include <thread>

namespace morvel_test {

template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace morvel_test
