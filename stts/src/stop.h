// Abandoning a long computation part-way: a flag another thread sets, checked between stages. A stage
// that sees it set throws Stopped, which only the owner of the flag catches; the computation's state is
// then left half-advanced and must not be used again.
#pragma once
#include <atomic>

namespace stts {

struct Stopped {};

inline void stop_point(const std::atomic<bool>* stop) {
    if (stop && stop->load(std::memory_order_relaxed)) throw Stopped{};
}

}  // namespace stts
