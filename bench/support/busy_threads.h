// Busy threads beside a benchmark: each spins at normal priority until the object is destroyed, as a
// browser or a video call would keep a meeting-room PC's processors busy.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

class bench_busy_threads {
public:
    explicit bench_busy_threads(int n) {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~bench_busy_threads() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    bench_busy_threads(const bench_busy_threads&) = delete;
    bench_busy_threads& operator=(const bench_busy_threads&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};
