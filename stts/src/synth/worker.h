// The generation's threads: a worker handle that runs a body on its own thread, notes a fault (an
// exception escaping the body) instead of ending the process, and joins on destruction; and the guard
// that keeps a session marked busy while a generation's frame loop runs.
#pragma once
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace stts {

class Worker {
public:
    Worker() = default;
    // Starts the body on a new thread (unnamed, default stack). A thread that cannot be started is a
    // fault: std::runtime_error "failed to spawn thread: " and the system's reason.
    template <class F>
    static Worker spawn(F body) {
        Worker w;
        w.faulted_ = std::make_unique<std::atomic<bool>>(false);
        std::atomic<bool>* faulted = w.faulted_.get();
        try {
            refuse_if_told();
            w.thread_ = std::thread([body = std::move(body), faulted]() mutable {
                try {
                    body();
                } catch (...) {
                    faulted->store(true);
                }
            });
        } catch (const std::system_error& e) {
            throw std::runtime_error(std::string("failed to spawn thread: ") + e.what());
        }
        return w;
    }
    // For tests: the next `n` starts succeed and the one after fails as the system would refuse it
    // (negative: never). The setting holds for one failure.
    static void fail_spawn_after(int n);

    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept;
    ~Worker() { (void)join(); }

    // Waits for the thread; true when its body ended by a fault. False for a worker already joined.
    bool join();
    bool joinable() const { return thread_.joinable(); }

private:
    static void refuse_if_told();
    std::thread thread_;
    std::unique_ptr<std::atomic<bool>> faulted_;
};

// Holds a session's in-flight flag set; releasing it clears the flag (a plain store).
class InFlight {
public:
    InFlight() = default;
    explicit InFlight(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    InFlight(InFlight&&) noexcept = default;
    InFlight& operator=(InFlight&& other) noexcept {
        if (this != &other) {
            release();
            flag_ = std::move(other.flag_);
        }
        return *this;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { release(); }

    void release() {
        if (!flag_) return;
        flag_->store(false);
        flag_.reset();
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace stts
