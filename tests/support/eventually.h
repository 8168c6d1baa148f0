// Waits (10 s at most unless told otherwise, so a fault fails instead of hanging) until a condition
// holds; the caller asserts on the result.
#pragma once

#include <chrono>
#include <thread>

namespace morvel_test {

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace morvel_test
