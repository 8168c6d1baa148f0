/*
 * Counts down to a deliberately refused spawn, and joins a worker's thread before its handle is
 * replaced or its fault read.
 */
#include "synth/worker.h"

namespace stts {

namespace {
std::atomic<int> spawns_before_failure{-1};
}

void Worker::fail_spawn_after(int n) { spawns_before_failure.store(n); }

void Worker::refuse_if_told() {
    int n = spawns_before_failure.load();
    while (n >= 0) {
        // From 2, two calls pass and the third, seeing 0, throws and leaves -1; a lost exchange
        // reloads n.
        if (spawns_before_failure.compare_exchange_weak(n, n - 1)) {
            if (n == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return;
        }
    }
}

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        (void)join();
        // Assigning over a joinable std::thread would end the process, hence the join first.
        thread_ = std::move(other.thread_);
        faulted_ = std::move(other.faulted_);
    }
    return *this;
}

bool Worker::join() {
    if (!thread_.joinable()) return false;
    thread_.join();
    return faulted_->load();
}

}  // namespace stts
