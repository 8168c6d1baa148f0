// The worker team: job hand-out through one generation word, spin-then-block waiting, barriers, and
// the tuner that tries one member more or fewer and keeps the change only when it pays.
#include "runtime/team.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "os/wait.h"

namespace {

constexpr int32_t active_bits = vek_team::generation_step - 1;  // low 9 bits of `generation`

uint64_t now_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Nanoseconds one pause instruction takes, timed over 20,000 of them.
double ns_per_pause() {
    uint64_t t0 = now_ns();
    for (int i = 0; i < 20000; ++i) _mm_pause();
    return double(now_ns() - t0) / 20000.0;
}

int32_t clamp_spin(double v) {
    if (!(v >= 64)) return 64;  // also catches NaN
    if (v > 4000000) return 4000000;
    return int32_t(v);
}

// The next generation word: the run counter moves on, the low bits carry the run's active count.
int32_t next_generation(int32_t g, int32_t active) {
    uint32_t u = (uint32_t(g) & ~uint32_t(active_bits)) + uint32_t(vek_team::generation_step);
    return int32_t(u | uint32_t(active));
}

}  // namespace

double vek_team::now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int32_t vek_team::caller_spin_for(const char* spin_us, double ns_per_pause) {
    double us = 1000;
    if (spin_us) {
        // A decimal count of microseconds; text that is not a number leaves the default,
        // a negative count means no spinning beyond the floor.
        char* end = nullptr;
        double v = std::strtod(spin_us, &end);
        if (end != spin_us) us = v < 0 ? 0 : v;
    }
    return clamp_spin(us * 1000.0 / std::max(ns_per_pause, 0.1));
}

int32_t vek_team::worker_spin_for(double ns_per_pause) {
    if (ns_per_pause <= 0.1) return 4000000;
    return clamp_spin(1000000.0 / ns_per_pause);
}

void vek_team::start(int32_t n) {
    if (!threads.empty()) return;  // a team is started once
    members = std::clamp(n, 1, max_members);
    base_active = active = run_active = std::min(members, 4);
    caller_spin = caller_spin_for(std::getenv("VEK_SPIN_US"), ns_per_pause());
    worker_spin = worker_spin_for(ns_per_pause());
    int32_t seen = generation.load(std::memory_order_acquire);
    for (int32_t i = 1; i < members; ++i) {
        if (start_hook && !start_hook(i)) break;
        try {
            threads.emplace_back(&vek_team::worker, this, i, seen);
        } catch (const std::system_error&) {
            break;  // keep the members that did start
        }
    }
    if (int32_t started = int32_t(threads.size()) + 1; started < members) {
        members = started;
        base_active = active = run_active = std::min(members, 4);
    }
}

vek_team::~vek_team() {
    stopping.store(true, std::memory_order_seq_cst);
    generation.store(next_generation(generation.load(std::memory_order_relaxed), 0), std::memory_order_seq_cst);
    os_wake_all(generation);
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void vek_team::run(vek_job j) {
    int32_t a = std::clamp(active, 1, members);
    if (members == 1) {
        run_active = 1;
        j.fn(j.ctx, 0);
        return;
    }
    job = j;
    run_active = a;
    done.store(0, std::memory_order_relaxed);
    generation.store(next_generation(generation.load(std::memory_order_relaxed), a), std::memory_order_seq_cst);
    os_wake_all(generation);
    j.fn(j.ctx, 0);
    wait_done(a);
}

void vek_team::wait_done(int32_t need) {
    if (done.load(std::memory_order_acquire) + 1 >= need) return;
    uint64_t t0 = now_ns();
    int32_t checks = 0;
    for (int32_t d; (d = done.load(std::memory_order_acquire)) + 1 < need;) {
        if (checks < caller_spin) {
            ++checks;
            _mm_pause();
        } else {
            // Past the spin budget the caller blocks, so a busy machine's processors go to the members
            // it waits for (the last member to finish wakes it).
            os_wait_while(done, d);
        }
    }
    waited_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
}

void vek_team::run(vek_job j, int32_t kind, double work) {
    double t0 = now_ms();
    run(j);
    double t1 = now_ms();
    tune_at(kind, t1 - t0, work, t1);
}

void vek_team::worker(int32_t member, int32_t seen) {
    bool spin = true;
    for (;;) {
        int32_t g = generation.load(std::memory_order_acquire);
        if (g == seen) {
            if (spin) {
                uint64_t t0 = now_ns();
                for (int32_t i = 0; i < worker_spin && g == seen; ++i) {
                    _mm_pause();
                    g = generation.load(std::memory_order_acquire);
                }
                idled_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
            }
            while (g == seen) {
                os_wait_while(generation, seen);
                g = generation.load(std::memory_order_acquire);
            }
        }
        if (stopping.load(std::memory_order_acquire)) return;
        // The run's active count comes with the generation word itself: a worker that wakes late
        // can never mistake a later run's count for this one's.
        if (member < (g & active_bits)) {
            job.fn(job.ctx, member);
            // The caller counts itself: the run is over when active - 1 members are done.
            if (done.fetch_add(1, std::memory_order_seq_cst) + 2 >= (g & active_bits)) os_wake_all(done);
            spin = true;
        } else {
            spin = false;  // sat out: block at once next time and leave the processor free
        }
        seen = g;
    }
}

void vek_team::sync() {
    int32_t a = run_active;
    if (a <= 1) return;
    int32_t bg = barrier_generation.load(std::memory_order_acquire);
    if (arrived.fetch_add(1, std::memory_order_seq_cst) + 1 == a) {
        arrived.store(0, std::memory_order_relaxed);
        barrier_generation.store(bg + 1, std::memory_order_release);
        os_wake_all(barrier_generation);
        return;
    }
    uint64_t t0 = now_ns();
    int32_t checks = 0;
    while (barrier_generation.load(std::memory_order_acquire) == bg) {
        if (checks < caller_spin) {
            ++checks;
            _mm_pause();
        } else {
            // Past the spin budget a member blocks until the last one arrives.
            os_wait_while(barrier_generation, bg);
        }
    }
    waited_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
}

vek_team::rates vek_team::rates_of(const struct window& w) {
    rates r{};
    for (int k = 0; k < kinds; ++k)
        if (w.runs[k] >= 2 && w.work[k] > 0) r[k] = w.ms[k] / w.work[k];
    return r;
}

bool vek_team::price(const struct window& w, const rates& a, const rates& b, double& ratio, double& share) {
    double covered = 0, A = 0, B = 0;
    for (int k = 0; k < kinds; ++k) {
        if (w.runs[k] < 2 || !(a[k] > 0) || !(b[k] > 0)) continue;
        covered += w.ms[k];
        A = std::fma(a[k], w.work[k], A);
        B = std::fma(b[k], w.work[k], B);
    }
    if (B <= 0 || w.total_ms <= 0) return false;
    ratio = A / B;
    share = covered / w.total_ms;
    return true;
}

void vek_team::tune(int32_t kind, double ms, double work) { tune_at(kind, ms, work, now_ms()); }

void vek_team::try_active(int32_t x, int32_t m, bool not_busy) {
    if (x <= 0 || x > members) return;
    trial_from = m;
    not_busy_at_trial = not_busy;
    active = std::min(x, members);
}

void vek_team::tune_at(int32_t kind, double ms, double work, double now) {
    if (kind < 0 || kind >= kinds || !(work > 0)) return;
    if (!self_sizing || members <= 1) return;

    if (window.start_ms == 0) window.start_ms = now - ms;
    window.ms[kind] += ms;
    window.work[kind] += work;
    window.runs[kind] += 1;
    window.total_ms += ms;
    if (window.total_ms < 1500) return;

    int32_t M = std::clamp(active, 1, members);
    double span = now - window.start_ms;
    busy = span > 1 ? window.total_ms / span : window.total_ms;
    rates r = rates_of(window);
    for (int k = 0; k < kinds; ++k)
        if (r[k] > 0 && (best[M][k] == 0 || best[M][k] > r[k])) best[M][k] = r[k];

    if (trial_from != 0) {
        int32_t U = trial_from;
        double ratio = 0, share = 0;
        if (!price(saved, r, saved_rates, ratio, share) || share < 0.5) {
            if (window.total_ms < 6000) return;  // let the window grow until it covers the baseline
            active = std::clamp(U, 1, members);
            trial_from = 0;
            window = {};
            return;
        }
        trial_from = 0;
        double q1 = 1.0, q2 = ratio, s = 0;
        if (!price(saved, saved_rates, best[U], q1, s)) q1 = 1.0;
        if (!price(saved, r, best[U], q2, s)) q2 = ratio;
        bool keep;
        if (M >= U) {
            keep = ratio <= 0.95;
        } else {
            keep = busy <= 0.8 && (not_busy_at_trial ? (ratio <= 1.02 && (q1 > 1.15 || q2 <= 1.02)) : ratio <= 0.95);
        }
        if (keep)
            ++changes;
        else
            active = std::clamp(U, 1, members);
        window = {};
        return;
    }

    saved = window;
    saved_rates = r;
    window = {};
    double v = 1.0, s = 0;
    if (!price(saved, r, best[M], v, s)) v = 1.0;
    int32_t W = ++windows;
    bool not_busy = false;
    if (M >= 2) {
        not_busy = double(M) * busy / double(M - 1) < 0.8;
        if (v > 1.3 && W - last_drop > 7) {
            last_drop = W;
            try_active(M - 1, M, not_busy);
            return;
        }
    }
    if (W % 8 != 0) return;
    bool prefer_down = down_first;
    down_first = !down_first;
    if (!prefer_down) {
        if (M < members)
            try_active(M + 1, M, not_busy);
        else if (not_busy)
            try_active(M - 1, M, not_busy);
    } else {
        if (not_busy)
            try_active(M - 1, M, not_busy);
        else if (M < members)
            try_active(M + 1, M, not_busy);
    }
}
