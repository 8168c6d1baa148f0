// A multi-sender, single-receiver channel between the threads of one generation.
//
// `channel<T>(capacity)` gives the two ends; capacity 0 means unbounded. Senders are copied to add a
// sending end. `send` waits while the queue is full and fails (handing nothing over) once the receiver
// is closed, also while it waits. `recv` waits while the queue is empty and a sender exists; it reports
// the end (nothing) only once the queue is drained and every sender is gone, or after the receiver was
// closed. Closing the receiver (explicitly or by destroying it) discards what is queued and wakes every
// waiting sender; dropping the last sender wakes a waiting receiver.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace stts {

namespace detail {

template <class T>
struct ChannelCore {
    explicit ChannelCore(size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable readable;  // an item arrived, or the last sender left
    std::condition_variable writable;  // room was made, or the receiver closed
    std::deque<T> queue;
    size_t capacity;
    size_t senders = 0;
    size_t waiting = 0;               // threads waiting in send or recv
    std::atomic<bool> closed{false};  // written under the mutex; read without it by `receiver_closed`

    size_t waiters() {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity);

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // Hands the item over; false (the item dropped) when the receiver is gone or this end was released.
    bool send(T item) {
        if (!core_) return false;
        std::unique_lock lock(core_->mutex);
        ++core_->waiting;
        core_->writable.wait(lock, [&] {
            return core_->closed || core_->capacity == 0 || core_->queue.size() < core_->capacity;
        });
        --core_->waiting;
        if (core_->closed) return false;
        core_->queue.push_back(std::move(item));
        lock.unlock();
        core_->readable.notify_one();
        return true;
    }

    // Releases this sending end.
    void reset() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) core_->readable.notify_all();
        core_.reset();
    }
    bool holds() const { return core_ != nullptr; }
    // Threads waiting in send or recv on this channel (0 once this end is released).
    size_t waiters() const { return core_ ? core_->waiters() : 0; }
    // Set once the receiver is closed (every later send fails); valid while this end is held.
    const std::atomic<bool>* receiver_closed() const { return core_ ? &core_->closed : nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item, waiting for one; nothing once the channel is drained and has no sender left.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock lock(core_->mutex);
        ++core_->waiting;
        core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        --core_->waiting;
        return pop(lock);
    }

    struct TryRecv {
        std::optional<T> item;
        bool disconnected = false;  // nothing queued and no sender left (or this end closed)
    };
    // The next item if one is queued, without waiting.
    TryRecv try_recv() {
        if (!core_) return {std::nullopt, true};
        std::unique_lock lock(core_->mutex);
        if (core_->queue.empty()) return {std::nullopt, core_->senders == 0};
        return {pop(lock), false};
    }

    // Closes this end: what is queued is discarded, and every send (waiting or later) fails.
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
            dropped.swap(core_->queue);
        }
        core_->writable.notify_all();
        core_.reset();
        // `dropped` is destroyed here, outside the lock.
    }
    bool holds() const { return core_ != nullptr; }
    // Threads waiting in send or recv on this channel (0 once this end is closed).
    size_t waiters() const { return core_ ? core_->waiters() : 0; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (core_->queue.empty()) return std::nullopt;
        std::optional<T> item(std::move(core_->queue.front()));
        core_->queue.pop_front();
        lock.unlock();
        core_->writable.notify_one();
        return item;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace stts
