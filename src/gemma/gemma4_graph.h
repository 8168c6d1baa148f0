// What the graph path (the network as ggml graphs on a GPU back end) needs beyond the ggml library,
// which this build does not include: the away gate that holds graph work while the app is away, the
// retry of a failed compute with the back end made again, and the cache of the two add-ons last
// uploaded. Each is written against a clock and callbacks, so it runs and is tested without a device.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

// While the app is away, graph work waits; every change is announced to the waiters.
template <class Clock = std::chrono::steady_clock>
class vek_away_gate {
public:
    void set_away(bool away) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            away_ = away;
        }
        cv_.notify_all();
    }
    bool away() const {
        std::lock_guard<std::mutex> lock(mu_);
        return away_;
    }
    // How many callers wait, without a time limit, for the app to come back.
    int parked() const {
        std::lock_guard<std::mutex> lock(mu_);
        return parked_;
    }
    // With ms above 0 and the app here: waits up to ms for the app to go away, and returns when it does
    // not. Then (at once for ms 0 or an app already away) waits, without a limit, until the app is back.
    void wait_back(int ms) {
        std::unique_lock<std::mutex> lock(mu_);
        if (ms != 0 && !away_) {
            const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
            while (!away_ && Clock::now() < deadline) {
                if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>)
                    cv_.wait_until(lock, deadline);
                else  // a clock of the caller's own: look again every millisecond
                    cv_.wait_for(lock, std::chrono::milliseconds(1));
            }
            if (!away_) return;
        }
        ++parked_;
        cv_.wait(lock, [&] { return !away_; });
        --parked_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool away_ = false;
    int parked_ = 0;
};

// The process's gate (set_away on the model sets it).
vek_away_gate<>& vek_gemma4_away();
// While above 0, each graph try fails and lowers it by 1.
extern int vek_gemma4_gpu_fail_next;

// One compute of a chunk's graph with its retries: a failure (or a forced one) writes why, frees and
// makes the back end again and, after giving the app 200 ms to go away, waits until it is back and
// sends the inputs again. The fifth failure while the app was here, or a back end that cannot be made
// again, gives the step up (false).
template <class Clock>
bool vek_graph_compute(vek_away_gate<Clock>& gate, int& fail_next, const std::function<bool()>& compute,
                       const std::function<bool()>& remake, const std::function<void()>& resend) {
    gate.wait_back(0);
    int failures = 0;
    for (;;) {
        bool ok = compute();
        if (ok && fail_next > 0) {
            --fail_next;
            ok = false;
        }
        if (ok) return true;
        const bool away = gate.away();
        std::fprintf(stderr, "vek-gemma4: GPU: the work failed%s\n",
                     away ? " (the app is away: again once it's back)" : "");
        const bool made = remake();
        if (!away) ++failures;
        if (!made || failures >= 5) {
            std::fprintf(stderr, "vek-gemma4: GPU: the step was given up\n");
            return false;
        }
        gate.wait_back(200);
        resend();
    }
}

// The two add-ons last uploaded, by key; using one marks it the most recent.
template <class Entry>
class vek_addon_cache {
public:
    // The entry for key: a cached one is marked used; otherwise, with two cached, the one used least
    // recently is dropped and make (Entry&) -> bool fills a new one. Null when make fails.
    template <class Make>
    Entry* use(uint64_t key, Make&& make) {
        for (slot& s : slots_)
            if (s.key == key) {
                s.stamp = ++clock_;
                return &s.entry;
            }
        if (slots_.size() == 2) {
            size_t oldest = slots_[0].stamp <= slots_[1].stamp ? 0 : 1;
            slots_.erase(slots_.begin() + std::ptrdiff_t(oldest));
        }
        slot fresh{key, ++clock_, Entry{}};
        if (!make(fresh.entry)) return nullptr;
        slots_.push_back(std::move(fresh));
        return &slots_.back().entry;
    }
    size_t size() const { return slots_.size(); }
    bool holds(uint64_t key) const {
        for (const slot& s : slots_)
            if (s.key == key) return true;
        return false;
    }

private:
    struct slot {
        uint64_t key;
        uint64_t stamp;
        Entry entry;
    };
    std::vector<slot> slots_;
    uint64_t clock_ = 0;
};
